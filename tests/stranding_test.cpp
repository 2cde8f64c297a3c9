// How a keyring is judged against a series (cli/stranding.hpp): whether
// one pattern's matches hold another's, and whether two patterns share a
// match, judged against the C library's fnmatch(3) over every string up to
// a length that any difference between such short patterns shows within.
#include "cli/stranding.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every string over `alphabet` of at most `length` characters.
std::vector<std::string> stringsUpTo(const std::string& alphabet, std::size_t length) {
    std::vector<std::string> all = {""};
    for (std::size_t from = 0; from < all.size(); ++from) {
        if (all[from].size() == length) continue;
        for (const char c : alphabet) all.push_back(all[from] + c);
    }
    return all;
}

TEST(Stranding, PatternsWithinAndMeetingAsFnmatchJudgesThem) {
    // Patterns of "a", "b" and "*"; strings of "a", "b" and "c", which no
    // pattern names and only "*" matches.
    const auto patterns = stringsUpTo("ab*", 3);
    const auto strings = stringsUpTo("abc", 7);
    std::vector<std::vector<bool>> matches;
    for (const auto& pattern : patterns) {
        matches.emplace_back();
        for (const auto& text : strings) {
            matches.back().push_back(::fnmatch(pattern.c_str(), text.c_str(), 0) == 0);
        }
    }
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        for (std::size_t j = 0; j < patterns.size(); ++j) {
            bool within = true, meet = false;
            for (std::size_t s = 0; s < strings.size(); ++s) {
                within = within && (!matches[i][s] || matches[j][s]);
                meet = meet || (matches[i][s] && matches[j][s]);
            }
            SCOPED_TRACE("'" + patterns[i] + "' and '" + patterns[j] + "'");
            EXPECT_EQ(installer::seriesWithin(patterns[i], patterns[j]), within);
            EXPECT_EQ(installer::seriesMeet(patterns[i], patterns[j]), meet);
        }
    }
    // The shapes keyrings use.
    EXPECT_TRUE(installer::seriesWithin("TARQ-OS-tool-*.pkg", "TARQ-OS-t*.pkg"));
    EXPECT_FALSE(installer::seriesWithin("TARQ-OS-t*.pkg", "TARQ-OS-tool-*.pkg"));
    EXPECT_FALSE(installer::seriesWithin("TARQ-OS-index.pkg", "TARQ-OS-Index.pkg"));
    EXPECT_TRUE(installer::seriesMeet("TARQ-OS-keyring-*.pkg", "TARQ-OS-*-2.pkg"));
    EXPECT_FALSE(installer::seriesMeet("TARQ-OS-keyring-*.pkg", "TARQ-OS-index.pkg"));
}

}  // namespace
