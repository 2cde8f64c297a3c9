#include "sign/times.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "cli/failure.hpp"
#include "core/manifest.hpp"
#include "sign/signing.hpp"

namespace sign {

using cli::Failure;
using cli::quote;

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

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string forms() {
    return "give seconds since the epoch (1798761600), a date or date-time in UTC (2027-12-31, "
           "2027-12-31T12:00:00Z) or a duration from now (+90d; units s, m, h, d, w)";
}

std::optional<std::int64_t> unitSeconds(char unit) {
    switch (unit) {
        case 's': return 1;
        case 'm': return 60;
        case 'h': return 60 * 60;
        case 'd': return 24 * 60 * 60;
        case 'w': return 7 * 24 * 60 * 60;
        default: return std::nullopt;
    }
}

std::int64_t parseDuration(const std::string& text, std::int64_t now) {
    const std::string_view count = std::string_view(text).substr(1, text.size() - 2);
    const auto unit = unitSeconds(text.back());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (!unit || !allDigits(count) || error != std::errc() || end != count.data() + count.size()) {
        throw Failure("--geldig-tot " + quote(text) + " is not a time: " + forms());
    }
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
    if (value > room / *unit) {
        throw Failure("--geldig-tot " + quote(text) + " is later than geldig_tot can be");
    }
    return now + value * *unit;
}

}  // namespace

std::int64_t nowSeconds() {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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

std::int64_t parseGeldigTot(const std::string& text, std::int64_t now) {
    if (allDigits(text)) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || !mv::countFits(value)) refuse(mv::Refusal::geldig_tot);
        return value;
    }
    if (text.size() > 2 && text[0] == '+') return parseDuration(text, now);
    const auto when = parseUtc(text);
    if (!when) {
        const bool dateShaped = text.size() >= 10 && text[4] == '-' && text[7] == '-';
        throw Failure("--geldig-tot " + quote(text) +
                      (dateShaped ? " is not a real date and time in UTC: " : " is not a time: ") +
                      forms());
    }
    if (!mv::countFits(*when)) refuse(mv::Refusal::geldig_tot);
    return *when;
}

void requireLastingValidity(std::int64_t geldigTot, std::int64_t now, bool allowExpired,
                            const std::string& what) {
    if (allowExpired || geldigTot - expiryMarginSeconds >= now) return;
    const std::string when = what + " " + shownTime(geldigTot);
    const std::string tail =
        " (now is " + shownTime(now) +
        "): consumers would refuse the manifest as expired; give a later time, "
        "or --allow-expired if that is meant";
    if (geldigTot <= now) throw Failure(when + " is in the past" + tail);
    throw Failure(when + " is less than an hour from now" + tail);
}

}  // namespace sign
