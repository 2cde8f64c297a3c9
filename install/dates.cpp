/*
 * Turns instants into UTC text and back, whatever time zone the machine is set to. parseUtc checks
 * the shape of the text first, then reads the digits into calendar fields, lets timegm compute the
 * instant and refuses a date that timegm had to alter; utcText goes the other way through gmtime_r
 * and strftime.
 */
#include "install/dates.hpp"

#include <charconv>
#include <ctime>

namespace installer {
namespace {

// The number in `text` at [at, at + width), all digits; -1 when it is not.
int digitsAt(std::string_view text, std::size_t at, std::size_t width) {
    // The caller must have checked that the text reaches at + width, since nothing here does.
    // from_chars stops early at a non-digit, so the end is compared too, and it would read "-5" as
    // a number of width two, hence the test for a minus.
    int value = 0;
    const char* begin = text.data() + at;
    const auto [end, error] = std::from_chars(begin, begin + width, value);
    return error == std::errc() && end == begin + width && *begin != '-' ? value : -1;
}

// A '#' in the pattern stands for one digit, and any other character for itself. The text must be
// at least as long as the pattern, so parseUtc compares sizes first.
bool separatorsAt(std::string_view text, std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '#' && text[i] != pattern[i]) return false;
        if (pattern[i] == '#' && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

}  // namespace

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string utcText(std::int64_t seconds) {
    const std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[64];
    if (::gmtime_r(&instant, &parts) == nullptr || parts.tm_year + 1900 > 9999 ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(seconds) + " seconds after 1970-01-01 00:00:00 UTC";
    }
    return text;
}

std::optional<std::int64_t> parseUtc(std::string_view text) {
    constexpr std::string_view dateOnly = "####-##-##";
    constexpr std::string_view dateAndTime = "####-##-##T##:##:##Z";
    const bool withTime = text.size() == dateAndTime.size() && separatorsAt(text, dateAndTime);
    if (!withTime && !(text.size() == dateOnly.size() && separatorsAt(text, dateOnly))) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = digitsAt(text, 0, 4) - 1900;
    parts.tm_mon = digitsAt(text, 5, 2) - 1;
    parts.tm_mday = digitsAt(text, 8, 2);
    if (withTime) {
        parts.tm_hour = digitsAt(text, 11, 2);
        parts.tm_min = digitsAt(text, 14, 2);
        parts.tm_sec = digitsAt(text, 17, 2);
    }
    // Month 00 becomes -1 and rolls back to December, and second 60 is carried into the next
    // minute, so both are refused by the comparison below.
    const std::tm asGiven = parts;
    const std::time_t instant = ::timegm(&parts);
    // timegm rolls 31 April over to 1 May; only a date it leaves as it was
    // is a real one.
    if (parts.tm_year != asGiven.tm_year || parts.tm_mon != asGiven.tm_mon ||
        parts.tm_mday != asGiven.tm_mday || parts.tm_hour != asGiven.tm_hour ||
        parts.tm_min != asGiven.tm_min || parts.tm_sec != asGiven.tm_sec) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(instant);
}

}  // namespace installer
