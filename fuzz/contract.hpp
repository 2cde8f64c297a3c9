// Invariants the fuzz targets check on every input; a broken one aborts, so
// the fuzzer reports it as a finding.
#pragma once

#include <cstdlib>
#include <string_view>

#include "core/manifest.hpp"

namespace fuzz {

inline void require(bool holds) {
    if (!holds) std::abort();
}

inline bool isDigits(std::string_view text, bool hexLower) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(hexLower && c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

// Exactly four lines, "naam=", "sha256=", "volg=", "geldig_tot=", each ended
// by one line feed, with values of the documented forms.
inline void requireSummary(std::string_view summary) {
    static constexpr std::string_view keys[] = {"naam=", "sha256=", "volg=", "geldig_tot="};
    for (std::size_t line = 0; line < 4; ++line) {
        require(summary.starts_with(keys[line]));
        summary.remove_prefix(keys[line].size());
        const std::size_t end = summary.find('\n');
        require(end != std::string_view::npos);
        const std::string_view value = summary.substr(0, end);
        if (line == 0) require(mv::naamFits(value));
        if (line == 1) require(value.size() == 64 && isDigits(value, true));
        if (line >= 2) require(isDigits(value, false) && value.front() != '0');
        summary.remove_prefix(end + 1);
    }
    require(summary.empty());
}

}  // namespace fuzz
