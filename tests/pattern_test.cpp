#include "core/pattern.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const std::string naamPattern = "^TARQ-OS-[0-9A-Za-z.+-]{1,40}\\.pkg$";
const std::string sha256Pattern = "^[0-9a-f]{64}$";

// Patterns inside the subset, the two in use among them; each is run over
// every value and must agree with std::regex.
const std::vector<std::string> patterns = {
    naamPattern, sha256Pattern, "[0-9]{2,3}", "b{2}c$", "^a", "x\\.y", "[a-c-]{1,2}z",
};

const std::vector<std::string> values = {
    "",
    "TARQ-OS-1.2.3.pkg",
    "TARQ-OS-.pkg",
    "TARQ-OS-a.pkg",
    "TARQ-OS-" + std::string(40, 'x') + ".pkg",
    "TARQ-OS-" + std::string(41, 'x') + ".pkg",
    "TARQ-OS-1..2.pkg",
    "TARQ-OS-..pkg",
    "tarq-os-a.pkg",
    "TARQ-OS-a/b.pkg",
    "TARQ-OS-a_b.pkg",
    "TARQ-OS-a.pkgx",
    "TARQ-OS-a.pkg\n",
    "TARQ-OS-a.pkg\r",
    " TARQ-OS-a.pkg",
    "xTARQ-OS-a.pkg",
    "TARQ-OS-a+b-c.pkg",
    "TARQ-OS-a\xC3\xA9.pkg",
    "TARQ-OS-aXpkg",
    std::string("TARQ-OS-a\0.pkg", 14),
    std::string(64, 'a'),
    std::string(63, '0'),
    std::string(65, 'f'),
    std::string(63, 'a') + "A",
    std::string(64, 'a') + "\n",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "1",
    "12",
    "a123b",
    "abbc",
    "abbbc",
    "bbc\n",
    "ab",
    "ba",
    "x.y",
    "xzy",
    "-z",
    "ac-z",
    "dz",
};

TEST(Past, AgreesWithStdRegexOnEveryValue) {
    for (const auto& pattern : patterns) {
        const std::regex compiled(pattern);
        for (const auto& value : values) {
            EXPECT_EQ(mv::past(value, pattern), std::regex_search(value, compiled))
                << "pattern " << pattern << " on value \"" << value << "\"";
        }
    }
}

TEST(Past, DollarNeverMatchesBeforeAFinalLineFeed) {
    EXPECT_TRUE(mv::past("TARQ-OS-a.pkg", naamPattern));
    EXPECT_FALSE(mv::past("TARQ-OS-a.pkg\n", naamPattern));
    EXPECT_FALSE(mv::past(std::string(64, 'a') + "\n", sha256Pattern));
}

TEST(Past, PatternsOutsideTheSubsetNeverMatch) {
    for (const char* pattern :
         {"a*", "(a)", "a|b", "[^a]", "[a", "a{2", "a{3,1}", "a?", ".", "a$b", "[\\d]", "\\"}) {
        EXPECT_FALSE(mv::past("aaa", pattern)) << pattern;
    }
}

}  // namespace
