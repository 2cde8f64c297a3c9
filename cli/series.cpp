/*
 * Checks, matches and suggests series patterns: inSeries checks nothing itself and relies on
 * seriesProblem having kept fnmatch's other wildcards out, while suggestedSeries puts its own
 * result through seriesProblem.
 */
#include "cli/series.hpp"

#include <fnmatch.h>

#include "core/pattern.hpp"

namespace installer {

std::string seriesProblem(std::string_view pattern) {
    constexpr std::string_view prefix = "TARQ-OS-";
    if (pattern.size() > maxSeriesLength) {
        return "is longer than " + std::to_string(maxSeriesLength) + " characters";
    }
    // Only what a naam holds, and "*": fnmatch's other wildcards ("?",
    // "[...]", "\") never reach it.
    for (const char c : pattern) {
        if (c != '*' && !mv::past({&c, 1}, "^[0-9A-Za-z.+-]$")) {
            return "holds a character other than 0-9 A-Z a-z . + - and *";
        }
    }
    // The size test comes before the index, so a bare "TARQ-OS-" is refused without reading past
    // its end.
    if (!pattern.starts_with(prefix) || pattern.size() == prefix.size() ||
        pattern[prefix.size()] == '*') {
        return "does not begin with TARQ-OS- and a character other than *";
    }
    return "";
}

bool inSeries(std::string_view naam, std::string_view pattern) {
    // The copies give fnmatch the terminating null a string_view may lack.
    return ::fnmatch(std::string(pattern).c_str(), std::string(naam).c_str(), 0) == 0;
}

std::string suggestedSeries(std::string_view naam) {
    constexpr std::string_view prefix = "TARQ-OS-";
    // In TARQ-OS-my-tool-1.0.pkg the dash before "tool" is passed over and the one before "1"
    // cuts, giving TARQ-OS-my-tool-*.pkg.
    for (std::size_t dash = naam.find('-', prefix.size()); dash != std::string_view::npos;
         dash = naam.find('-', dash + 1)) {
        if (dash + 1 < naam.size() && naam[dash + 1] >= '0' && naam[dash + 1] <= '9') {
            const std::string pattern = std::string(naam.substr(0, dash)) + "-*.pkg";
            return seriesProblem(pattern).empty() && naam.ends_with(".pkg") ? pattern : "";
        }
    }
    return "";
}

}  // namespace installer
