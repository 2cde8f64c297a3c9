/*
 * Turns the text of --geldig-tot into seconds since the epoch and refuses times too close to now.
 * parseGeldigTot tries plain digits, then a duration, then a UTC date, and the first form that
 * matches decides. The caller passes in the current time, so nothing here reads the clock.
 */
#include "sign/times.hpp"

#include <charconv>
#include <limits>

#include "cli/failure.hpp"
#include "core/manifest.hpp"
#include "sign/signing.hpp"

namespace sign {

using cli::Failure;
using cli::quote;

namespace {

// False for empty text and for signs or spaces, so a minus that from_chars would accept is
// refused.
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
    // Drops the plus and the unit: "+90d" leaves "90". The caller's size check keeps size() - 2 at
    // one or more.
    const std::string_view count = std::string_view(text).substr(1, text.size() - 2);
    const auto unit = unitSeconds(text.back());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (!unit || !allDigits(count) || error != std::errc() || end != count.data() + count.size()) {
        throw Failure("--geldig-tot " + quote(text) + " is not a time: " + forms());
    }
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
    // Dividing first keeps the multiplication below from overflowing. With now at 1798761600, +90d
    // passes and gives 1798761600 + 90 * 86400 = 1806537600.
    if (value > room / *unit) {
        throw Failure("--geldig-tot " + quote(text) + " is later than geldig_tot can be");
    }
    return now + value * *unit;
}

}  // namespace

std::int64_t parseGeldigTot(const std::string& text, std::int64_t now) {
    // Digits win over dates, so "2027" means 2027 seconds after the epoch, not a year.
    if (allDigits(text)) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || !mv::countFits(value)) refuse(mv::Refusal::geldig_tot);
        return value;
    }
    if (text.size() > 2 && text[0] == '+') return parseDuration(text, now);
    const auto when = parseUtc(text);
    if (!when) {
        const std::string zone = cli::missingZone(text);
        // The length test must come first, as it makes reading text[4] and text[7] valid.
        const bool dateShaped =
            zone.empty() && text.size() >= 10 && text[4] == '-' && text[7] == '-';
        throw Failure("--geldig-tot " + quote(text) +
                      (dateShaped ? " is not a real date and time in UTC: " : " is not a time: ") +
                      (zone.empty() ? "" : zone + "; ") + forms());
    }
    if (!mv::countFits(*when)) refuse(mv::Refusal::geldig_tot);
    return *when;
}

void requireLastingValidity(std::int64_t geldigTot, std::int64_t now, bool allowExpired,
                            const std::string& what) {
    // Exactly 3600 seconds ahead is accepted; 3599 is refused.
    if (allowExpired || geldigTot - expiryMarginSeconds >= now) return;
    const std::string when = what + " " + shownTime(geldigTot);
    const std::string tail =
        " (now is " + shownTime(now) +
        "): consumers would refuse the manifest as expired; give a later time, "
        "or --allow-expired if that is meant";
    // A time equal to now counts as past.
    if (geldigTot <= now) throw Failure(when + " is in the past" + tail);
    throw Failure(when + " is less than an hour from now" + tail);
}

}  // namespace sign
