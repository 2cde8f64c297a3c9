#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Utf8Case {
    const char* what;
    std::string bytes;
    bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRefusesEverythingElse) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ASCII with NUL", std::string("a\0b", 3), true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte, highest code point", "\xF4\x8F\xBF\xBF", true},
        {"byte-order mark", "\xEF\xBB\xBF", true},
        {"lone 0xFF", "\xFF", false},
        {"lone continuation", "\x80", false},
        {"overlong two-byte (C0)", "\xC0\xAF", false},
        {"overlong two-byte (C1)", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate D800", "\xED\xA0\x80", false},
        {"surrogate DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"truncated at end", "ab\xE2\x82", false},
        {"truncated before ASCII",
         "\xE2\x82"
         "a",
         false},
        {"bad third byte", "\xE2\x82\x41", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::isUtf8(c.bytes), c.valid) << c.what;
}

struct TrimCase {
    const char* what;
    std::string text;
    std::string trimmed;
};

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
    const std::vector<TrimCase> cases = {
        {"nothing to trim", "ab.cd", "ab.cd"},
        {"empty", "", ""},
        {"only white space", " \t\n\r\v\f", ""},
        {"line feed", "ab.cd\n", "ab.cd"},
        {"CR LF", "ab.cd\r\n", "ab.cd"},
        {"leading spaces", "   ab.cd", "ab.cd"},
        {"inner space kept", " a b ", "a b"},
        {"NEL U+0085",
         "\xC2\x85"
         "ab\xC2\x85",
         "ab"},
        {"no-break space U+00A0",
         "\xC2\xA0"
         "ab",
         "ab"},
        {"ogham space U+1680", "ab\xE1\x9A\x80", "ab"},
        {"en quad U+2000",
         "\xE2\x80\x80"
         "ab",
         "ab"},
        {"hair space U+200A", "ab\xE2\x80\x8A", "ab"},
        {"line separator U+2028", "ab\xE2\x80\xA8", "ab"},
        {"paragraph separator U+2029",
         "\xE2\x80\xA9"
         "ab",
         "ab"},
        {"narrow no-break space U+202F", "ab\xE2\x80\xAF", "ab"},
        {"math space U+205F",
         "\xE2\x81\x9F"
         "ab",
         "ab"},
        {"ideographic space U+3000", "ab\xE3\x80\x80", "ab"},
        {"zero width space U+200B is not white space", "ab\xE2\x80\x8B", "ab\xE2\x80\x8B"},
        {"byte-order mark stays",
         "\xEF\xBB\xBF"
         "ab",
         "\xEF\xBB\xBF"
         "ab"},
        {"NUL stays", std::string("\0ab", 3), std::string("\0ab", 3)},
        {"non-space multi-byte last", "ab\xC3\xA9", "ab\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::trimSpace(c.text), c.trimmed) << c.what;
}

struct SplitCase {
    std::string text;
    std::vector<std::string_view> pieces;
};

TEST(SplitAt, KeepsEmptyPiecesAndHasNoLimit) {
    const std::vector<SplitCase> cases = {
        {"", {""}},        {"abc", {"abc"}}, {"a.b", {"a", "b"}},        {".b", {"", "b"}},
        {"a.", {"a", ""}}, {".", {"", ""}},  {"a.b.c", {"a", "b", "c"}}, {"..", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::splitAt(c.text, '.'), c.pieces) << c.text;
}

}  // namespace
