// Instants as both talking programs read and show them: seconds since the
// epoch, written for people in UTC as "2027-12-31T12:00:00Z", and read as an
// ISO 8601 date (YYYY-MM-DD, midnight UTC at its start) or date-time in UTC
// (YYYY-MM-DDTHH:MM:SSZ). The signer's --geldig-tot, its ledger, the
// keyring's validity windows and every message that shows a time use these
// forms, so what one program prints the other reads back. Reads no clock
// (cli/clock.hpp does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// "2027-12-31T12:00:00Z"; "after 9999-12-31T23:59:59Z" beyond year 9999.
std::string utcText(std::int64_t seconds);

// "1798761600 (2027-12-31T12:00:00Z)".
std::string shownTime(std::int64_t seconds);

// The instant `text` names, absent unless it has exactly one of the two
// forms and names a real day and time.
std::optional<std::int64_t> parseUtc(std::string_view text);

// "add Z: times are UTC" when `text` is a date-time without its Z (a time
// people often mean as local); empty otherwise.
std::string missingZone(std::string_view text);

// The two forms, for messages.
inline constexpr std::string_view utcForms = "YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ";

}  // namespace cli
