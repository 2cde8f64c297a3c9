/*
 * Checks the base64 decoder and the key parser on plain texts, with no file or signature involved.
 * One table drives the decoder, each row pairing a text with its expected bytes or a refusal; the
 * second test tries key texts just around the one accepted length.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/envelope.hpp"

namespace {

struct Base64Case {
    const char* what;
    std::string text;
    // Absent means the decoder must refuse, whereas an empty string is a success that yields zero
    // bytes.
    std::optional<std::string> bytes;
};

// Leftover bits must be zero: "_w" has the values 63 and 48, twelve bits that give 0xFF and 0000,
// while "_x" ends in 49 and leaves 0001, so it is refused.
TEST(UitB64url, DecodesBothAlphabetsStrictly) {
    const std::vector<Base64Case> cases = {
        {"empty", "", ""},
        {"unpadded, remainder 2", "_w", "\xFF"},
        {"unpadded, remainder 3", "__8", "\xFF\xFF"},
        {"full quantum", "____", "\xFF\xFF\xFF"},
        {"url alphabet", "-_-_", "\xFB\xFF\xBF"},
        {"standard alphabet", "+/+/", "\xFB\xFF\xBF"},
        {"alphabets mixed", "-/+_", "\xFB\xFF\xBF"},
        {"own padding", "_w==", "\xFF"},
        {"own padding, one short", "_w=", "\xFF"},
        {"own single pad", "__8=", "\xFF\xFF"},
        {"remainder 1", "A", std::nullopt},
        {"remainder 1 after a quantum", "AAAAA", std::nullopt},
        {"too much padding", "AAAA====", std::nullopt},
        {"pad where none belongs", "AAA==", std::nullopt},
        {"pad in the middle", "AA==AAAA", std::nullopt},
        {"only padding", "====", std::nullopt},
        {"space inside", "AA AA", std::nullopt},
        {"line feed at end", "AAAA\n", std::nullopt},
        {"leading space", " AAAA", std::nullopt},
        {"character outside the alphabets", "AA*A", std::nullopt},
        {"non-ASCII", "AA\xC3\xA9", std::nullopt},
        {"NUL", std::string("AA\0A", 4), std::nullopt},
        {"non-zero pad bits, remainder 2", "_x", std::nullopt},
        {"non-zero pad bits, remainder 3", "__9", std::nullopt},
        {"non-zero pad bits, padded", "_x==", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::uitB64url(c.text), c.bytes) << c.what;
}

TEST(KeyFromText, AcceptsExactly32Bytes) {
    // 43 characters carry 258 bits: 32 bytes and two spare bits, which are zero because 'A' has
    // the value 0.
    const std::string key32(43, 'A');
    EXPECT_TRUE(mv::keyFromText(key32));
    EXPECT_TRUE(mv::keyFromText(key32 + "="));
    EXPECT_FALSE(mv::keyFromText(std::string(42, 'A')));  // 31 bytes
    EXPECT_FALSE(mv::keyFromText(std::string(44, 'A')));  // 33 bytes
    EXPECT_FALSE(mv::keyFromText(key32 + "\n"));
    EXPECT_FALSE(mv::keyFromText(" " + key32));
}

}  // namespace
