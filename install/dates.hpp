// Instants as the installer reads and shows them: seconds since the epoch,
// written in UTC for people ("2026-12-31 00:00:00 UTC") and read from the
// keyring as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

// Now, by the system clock.
std::int64_t now();

// `seconds` as "YYYY-MM-DD HH:MM:SS UTC"; an instant too far out for a
// calendar date is shown as its number of seconds.
std::string utcText(std::int64_t seconds);

// The instant `text` names: YYYY-MM-DD (midnight UTC) or
// YYYY-MM-DDTHH:MM:SSZ. Absent unless it is one of those forms and a real
// date and time.
std::optional<std::int64_t> parseUtc(std::string_view text);

}  // namespace installer
