#include "cli/times.hpp"

#include <chrono>
#include <cstdio>

namespace cli {
namespace {

using namespace std::chrono;

constexpr std::int64_t latestShown = 253402300799;  // 9999-12-31T23:59:59Z

// Exactly `digits` decimal digits at `at`.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Whether `text` has the shape of `pattern`, "#" standing for a digit.
bool hasShape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

}  // namespace

std::string utcText(std::int64_t value) {
    if (value > latestShown) return "after 9999-12-31T23:59:59Z";
    const sys_seconds when{seconds(value)};
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string shownTime(std::int64_t seconds) {
    return std::to_string(seconds) + " (" + utcText(seconds) + ")";
}

std::optional<std::int64_t> parseUtc(std::string_view text) {
    if (text.size() != 10 && text.size() != 20) return std::nullopt;
    const auto y = digitsAt(text, 0, 4), m = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    if (!y || !m || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*m)),
                              day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400;
    if (text.size() == 10) return seconds;
    const auto h = digitsAt(text, 11, 2), min = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
    if (text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z' || !h || !min ||
        !s || *h > 23 || *min > 59 || *s > 59) {
        return std::nullopt;
    }
    return seconds + *h * 3600 + *min * 60 + *s;
}

std::string missingZone(std::string_view text) {
    return hasShape(text, "####-##-##T##:##:##") ? "add Z: times are UTC" : "";
}

}  // namespace cli
