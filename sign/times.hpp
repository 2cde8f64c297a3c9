// Points in time as the publisher gives them and as messages show them.
// geldig_tot is seconds since the epoch in the manifest; on the command line
// it may also be a date or date-time in UTC or a duration from now, and
// every message that shows a time shows it in UTC beside the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sign {

// A manifest that expires sooner than this after signing is a mistake
// unless --allow-expired says it is meant: consumers would refuse it
// before it could reach them.
inline constexpr std::int64_t expiryMarginSeconds = 60 * 60;

// inspect says "expires soon" within this much of geldig_tot.
inline constexpr std::int64_t expiresSoonSeconds = 14 * 24 * 60 * 60;

// Seconds since the epoch, now.
std::int64_t nowSeconds();

// "2027-12-31T12:00:00Z"; "after 9999-12-31T23:59:59Z" beyond year 9999.
std::string utcText(std::int64_t seconds);

// "1798761600 (2027-01-01T00:00:00Z)".
std::string shownTime(std::int64_t seconds);

// An ISO 8601 date (YYYY-MM-DD, midnight UTC at its start) or date-time in
// UTC (YYYY-MM-DDTHH:MM:SSZ) as seconds since the epoch; absent unless the
// text has exactly one of these forms and names a real day and time.
std::optional<std::int64_t> parseUtc(std::string_view text);

// The value of --geldig-tot: seconds since the epoch, a date or date-time
// in UTC, or +N followed by s, m, h, d or w from `now`. Throws Failure
// saying which forms are taken.
std::int64_t parseGeldigTot(const std::string& text, std::int64_t now);

// Refuses a geldig_tot in the past or within expiryMarginSeconds of `now`,
// unless `allowExpired`. `what` names the value ("--geldig-tot").
void requireLastingValidity(std::int64_t geldigTot, std::int64_t now, bool allowExpired,
                            const std::string& what);

}  // namespace sign
