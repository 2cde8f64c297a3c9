// Points in time as the publisher gives them and as messages show them.
// geldig_tot is seconds since the epoch in the manifest; on the command line
// it may also be a date or date-time in UTC or a duration from now, and
// every message that shows a time shows it in UTC beside the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/clock.hpp"
#include "cli/times.hpp"

namespace sign {

// A manifest that expires sooner than this after signing is a mistake
// unless --allow-expired says it is meant: consumers would refuse it
// before it could reach them.
inline constexpr std::int64_t expiryMarginSeconds = 60 * 60;

// inspect says "expires soon" within this much of geldig_tot.
inline constexpr std::int64_t expiresSoonSeconds = 14 * 24 * 60 * 60;

// The forms both programs share (cli/times.hpp) and the one clock.
using cli::parseUtc;
using cli::shownTime;
using cli::utcText;
inline std::int64_t nowSeconds() {
    return cli::now();
}

// The value of --geldig-tot: seconds since the epoch, a date or date-time
// in UTC, or +N followed by s, m, h, d or w from `now`. Throws Failure
// saying which forms are taken.
std::int64_t parseGeldigTot(const std::string& text, std::int64_t now);

// Refuses a geldig_tot in the past or within expiryMarginSeconds of `now`,
// unless `allowExpired`. `what` names the value ("--geldig-tot").
void requireLastingValidity(std::int64_t geldigTot, std::int64_t now, bool allowExpired,
                            const std::string& what);

}  // namespace sign
