// manifest-install status: where each destination of update.conf stands,
// read from the files update keeps (update/standing.hpp) and changing none
// of them, so any user who may read them may run it; with warnings ahead
// of an index's or a key's expiry.
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/clock.hpp"
#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "cli/times.hpp"
#include "core/text.hpp"
#include "install/commands.hpp"
#include "update/metrics.hpp"
#include "update/standing.hpp"

namespace installer {
namespace {

// Whole units from 0 to `most` given to `option`, in seconds; `fallback`
// when not given.
std::int64_t marginFrom(const cli::Options& options, const char* option, std::int64_t unit,
                        std::int64_t most, std::int64_t fallback) {
    // The fallback is already in seconds and goes back as it is; only a given count is multiplied
    // by `unit`.
    const std::string* given = options.optional(option);
    if (!given) return fallback;
    // from_chars takes no leading space or plus sign and leaves count alone when it finds no
    // number. It stops at the first character it cannot use, so "14d" parses as 14 and is refused
    // because end is short of the last character. "-3" parses whole and falls to the test for
    // negatives, and a number too large for 64 bits comes back as an error.
    std::int64_t count = -1;
    const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), count);
    if (error != std::errc() || end != given->data() + given->size() || count < 0 || count > most) {
        throw cli::UsageError("--" + std::string(option) + " takes a whole number from 0 to " +
                              std::to_string(most) + ", not " + cli::quote(*given));
    }
    // The cap keeps the product small: 3650 days of 86400 seconds and 87600 hours of 3600 both
    // come to 315360000.
    return count * unit;
}

// A name from a file as JSON carries it: UTF-8, a byte that is not written
// as U+FFFD (labelValue's rule, without its escapes: the JSON writer
// escapes what JSON needs).
std::string utf8(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        // A length of 0 means no valid sequence starts here. Only that one byte is then replaced,
        // so the scan always moves on and picks up valid text right after it: the bytes 'a', 0xFF,
        // 'b' become 'a', U+FFFD, 'b'.
        const std::size_t length = mv::utf8SequenceLength(text, at);
        if (length == 0) {
            shown += "\xEF\xBF\xBD";
            ++at;
        } else {
            shown.append(text.substr(at, length));
            at += length;
        }
    }
    return shown;
}

// An unset time becomes JSON null, a set one an object with the same instant twice, as a number
// for programs and as text for people.
nlohmann::json timeJson(const std::optional<std::int64_t>& seconds) {
    if (!seconds) return nullptr;
    return {{"unix", *seconds}, {"utc", cli::utcText(*seconds)}};
}

// The caller words the unset case, since a missing time means something different from field to
// field.
std::string timeText(const std::optional<std::int64_t>& seconds, const char* unknown) {
    return seconds ? cli::utcText(*seconds) : unknown;
}

nlohmann::json keyJson(const Keyring& keyring, const TrustedKey& key) {
    return {{"key", key.text},
            {"comment", utf8(key.comment)},
            {"name", utf8(keyring.nameOf(key))},
            {"not_after", timeJson(key.notAfter)}};
}

// The object has the same members for every destination, with null where there is no value, so a
// reader of the JSON need not test whether a member exists.
nlohmann::json destinationJson(const UpdateConfig& config, const MachineStanding& machine,
                               const DestinationStanding& standing,
                               const std::vector<std::string>& warnings) {
    nlohmann::json object = {{"destination", utf8(standing.destination->path)},
                             {"state", utf8(standing.destination->state)},
                             {"series", utf8(standing.destination->series)}};
    if (standing.installed) {
        object["installed"] = {{"naam", utf8(standing.installed->naam)},
                               {"volg", standing.installed->volg},
                               {"sha256", standing.installed->sha256}};
    } else {
        object["installed"] = nullptr;
    }
    // Both times are tied to an installed release: with none installed they are null, even if the
    // standing holds times.
    object["installed_at"] = timeJson(standing.installed ? standing.times.written : std::nullopt);
    object["last_current"] =
        timeJson(standing.installed ? standing.times.foundCurrent : std::nullopt);
    // null and an empty array differ here: null says the signers could not be determined, an empty
    // array that they were looked for and none was found.
    if (standing.signersKnown) {
        auto& signers = object["signed_by"] = nlohmann::json::array();
        for (const TrustedKey* key : standing.signers) {
            signers.push_back(keyJson(*machine.keyring, *key));
        }
    } else {
        object["signed_by"] = nullptr;
    }
    // "volg" belongs to the index accepted last, while "fetched_volg" and "expires" describe the
    // one fetched last, so the two numbers may differ. Both arms of each conditional are wrapped
    // in json because a number and a null have no common type.
    object["index"] = {
        {"naam", utf8(config.index)},
        {"volg", machine.index.recorded ? nlohmann::json(machine.index.recorded->index.volg)
                                        : nlohmann::json(nullptr)},
        {"fetched_volg",
         machine.index.volg ? nlohmann::json(*machine.index.volg) : nlohmann::json(nullptr)},
        {"expires", timeJson(machine.index.expires)}};
    auto& keys = object["keys"] = nlohmann::json::array();
    for (const TrustedKey* key : keysFor(machine, standing)) {
        keys.push_back(keyJson(*machine.keyring, *key));
    }
    auto& shown = object["warnings"] = nlohmann::json::array();
    for (const auto& warning : warnings) shown.push_back(utf8(warning));
    return object;
}

std::string destinationText(const UpdateConfig& config, const MachineStanding& machine,
                            const DestinationStanding& standing,
                            const std::vector<std::string>& warnings) {
    std::string text = cli::fieldText(standing.destination->path) + "\n";
    const auto line = [&](const std::string& name, const std::string& value) {
        text += "  " + name + ": " + value + "\n";
    };
    if (standing.installed) {
        // A release with an empty naam is shown by its number alone, as in "volg 12 (series ...)".
        line("installed", (standing.installed->naam.empty()
                               ? std::string("volg ")
                               : cli::fieldText(standing.installed->naam) + " volg ") +
                              std::to_string(standing.installed->volg) + " (series " +
                              cli::fieldText(standing.destination->series) + ")");
        std::string signers;
        for (const TrustedKey* key : standing.signers) {
            signers += (signers.empty() ? "" : ", ") + machine.keyring->nameOf(*key);
        }
        // The unknown case must be tested first: an empty list proves that nothing verifies only
        // when the signers are known.
        line("signed by", !standing.signersKnown ? "unknown (the cache is not readable)"
                          : signers.empty()      ? "no envelope in the cache verifies"
                                                 : signers);
        line("installed at", timeText(standing.times.written, "unknown"));
        line("last found current", timeText(standing.times.foundCurrent, "never"));
    } else {
        line("installed", "nothing (series " + cli::fieldText(standing.destination->series) + ")");
    }
    std::string index = cli::fieldText(config.index);
    index += machine.index.recorded
                 ? " volg " + std::to_string(machine.index.recorded->index.volg) + " accepted"
                 : " none accepted";
    // The number is read on the strength of expires alone, so this relies on volg being set
    // whenever expires is.
    index += machine.index.expires
                 ? ", the one fetched last (volg " + std::to_string(*machine.index.volg) +
                       ") expires " + cli::utcText(*machine.index.expires)
                 : ", expiry unknown (" + machine.index.envelopeProblem + ")";
    line("index", index);
    for (const auto& warning : warnings) line("warning", warning);
    return text;
}

int showStatus(const cli::Options& options) {
    // Margins are parsed before the configuration is loaded, so a bad option value is reported as
    // a usage error whatever state the configuration is in.
    const Margins margins{marginFrom(options, "key-days", 86400, 3650, defaultKeyMargin),
                          marginFrom(options, "index-hours", 3600, 24 * 3650, defaultIndexMargin)};
    const std::optional<UpdateConfig> loaded = commandsUpdateConfig(options);
    if (!loaded) return cli::reason::config.status;
    const UpdateConfig& config = *loaded;
    const bool json = options.has("json");
    const MachineStanding machine = standingOf(config);
    // The clock is read once, so every destination is judged against the same instant.
    const std::int64_t at = cli::now();
    // Output is gathered here and printed after the loop, so an exception at a later destination
    // leaves no partial report.
    std::string out;
    bool warned = false;
    for (const auto& standing : machine.destinations) {
        const auto warnings = warningsOf(machine, standing, at, margins);
        // One destination with a warning is enough for exit status 1; later ones without cannot
        // clear it.
        warned = warned || !warnings.empty();
        // An indent of -1 keeps each object on one line, and newlines inside strings are escaped,
        // so a line is always a whole object. The replace handler matters for strings that did not
        // go through utf8: by default dump throws on invalid UTF-8.
        out += json ? destinationJson(config, machine, standing, warnings)
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                          "\n"
                    : destinationText(config, machine, standing, warnings);
    }
    cli::print(out);
    return warned ? 1 : 0;
}

}  // namespace

// showStatus looks the options up by these same strings, so a name has to change in both places.
// The defaults quoted in the usage text are plain words, to be kept in step with defaultKeyMargin
// and defaultIndexMargin by hand.
const cli::Command statusCommand{
    "status",
    {helpOption,
     {"config", 'c', true},
     {"json", 0, false},
     {"key-days", 0, true},
     {"index-hours", 0, true}},
    0,
    "usage: manifest-install status [-c CONFIG] [--json] [--key-days DAYS]\n"
    "                               [--index-hours HOURS]\n"
    "Shows where each destination of CONFIG (default /etc/manifest-install/update.conf)\n"
    "stands, from the files update keeps, changing none: the release its state\n"
    "records, the keys whose envelopes of it in the cache verify, when it was\n"
    "installed and last found current, the index accepted last and when the one\n"
    "fetched last expires; and a warning for a destination not installed, a key that\n"
    "may sign its release valid for DAYS more at most (default 14), the index\n"
    "expiring within HOURS (default 12) or expired. Any user who may read the files\n"
    "may run it; what the cache does not let this user read is shown as unknown.\n"
    "--json: one JSON object per destination, one per line.\n"
    "Exit status: 0 no warning, 1 a warning, 78 the configuration cannot be read,\n"
    "2 a command-line error.\n",
    showStatus};

}  // namespace installer
