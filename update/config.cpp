/*
 * Turns the text of an update configuration into an UpdateConfig, or throws a Failure at the first
 * rule broken. commandsUpdateConfig picks the path and turns that Failure into a message and an
 * empty result; loadUpdateConfig reads the file and probes the ca-file; parseUpdateConfig walks
 * the lines. A destination line goes to destinationOn, and any other first word is looked up in a
 * table of setters that write into the configuration. Lines may come in any order, so rules that
 * compare several of them wait for requireWhole, after the last line.
 */
#include "update/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/lines.hpp"
#include "cli/opening.hpp"
#include "cli/series.hpp"
#include "core/manifest.hpp"
#include "install/state.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

// An absolute path in one word; the rest is the administrator's choice.
bool absolutePath(std::string_view word) {
    // Only the first character is looked at, and an empty word fails. The path is kept as written,
    // so later comparisons of paths are comparisons of text.
    return word.starts_with('/');
}

// Whole numbers from `low` to `high`, plain digits.
std::optional<std::uint64_t> numberIn(std::string_view word, std::uint64_t low,
                                      std::uint64_t high) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The empty test comes first because word[0] needs a character. Comparing `end` with the end
    // of the word refuses trailing text: "12s" parses as 12 but stops at the 's'. A number too
    // large for 64 bits sets `error`.
    if (word.empty() || word[0] < '0' || word[0] > '9' || error != std::errc() ||
        end != word.data() + word.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// One line of the file being read, for the readers of its values.
struct Line {
    // A reference, so a Line must not outlive the LinesOf it was made from.
    const LinesOf& lines;
    std::size_t index;
    // Never returns, so callers go on without a return of their own: number() below dereferences
    // its value right after the check.
    [[noreturn]] void refuse(const std::string& rule) const { lines.refuse(index, rule); }
    std::string path(std::string_view word, const char* what) const {
        if (!absolutePath(word))
            refuse(what + std::string(" ") + quote(word) + " is not an absolute path");
        return std::string(word);
    }
    std::uint64_t number(std::string_view word, const char* what, std::uint64_t low,
                         std::uint64_t high) const {
        const auto value = numberIn(word, low, high);
        if (!value) {
            refuse(what + std::string(" takes a whole number from ") + std::to_string(low) +
                   " to " + std::to_string(high) + ", not " + quote(word));
        }
        return *value;
    }
};

// The one-value settings: how each is read into the configuration.
using Setter = std::function<void(UpdateConfig&, const Line&, std::string_view)>;

// Maps each one-value setting to the function that checks its word and stores it. The table is
// built on the first call and then shared. Its keys view string literals, so they stay valid for
// the whole process. A word added here also belongs in the list of known words in
// parseUpdateConfig's message.
const std::map<std::string_view, Setter>& settings() {
    static const std::map<std::string_view, Setter> table = {
        {"source",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             // Only the form is judged here. An absolute path passes at once, and whether the
             // directory can be opened is found out when a Source is made from it.
             if (const auto problem = sourceProblem(std::string(word)); !problem.empty()) {
                 line.refuse("source " + quote(word) + " " + problem);
             }
             config.source = std::string(word);
         }},
        {"keyring", [](UpdateConfig& config, const Line& line,
                       std::string_view word) { config.keyring = line.path(word, "keyring"); }},
        {"revoked", [](UpdateConfig& config, const Line& line,
                       std::string_view word) { config.revoked = line.path(word, "revoked"); }},
        {"index",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             if (!mv::naamFits(word)) {
                 line.refuse("index " + quote(word) +
                             " is not a package name (TARQ-OS-...pkg, e.g. TARQ-OS-index.pkg)");
             }
             config.index = std::string(word);
         }},
        {"cache", [](UpdateConfig& config, const Line& line,
                     std::string_view word) { config.cache = line.path(word, "cache"); }},
        {"index-state",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.indexState = line.path(word, "index-state");
         }},
        {"ca-file",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.fetch.caFile = line.path(word, "ca-file");
         }},
        {"lock-wait",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.lockWait = std::chrono::seconds(line.number(
                 word, "lock-wait", 0, static_cast<std::uint64_t>(maxLockWait.count())));
         }},
        {"rehash-after",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.rehashAfter = std::chrono::seconds(line.number(
                 word, "rehash-after", 0, static_cast<std::uint64_t>(maxRehashAfter.count())));
         }},
        {"parallel",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             // The lower bound of 1 matters: with 0, Source::fetch would start no transfer from a
             // remote source and its loop would end at once. The upper bound keeps the cast to
             // unsigned from losing anything.
             config.fetch.parallel =
                 static_cast<unsigned>(line.number(word, "parallel", 1, maxParallel));
         }},
        {"minimum-rate",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.fetch.minimumRate = line.number(word, "minimum-rate", 1, 1ull << 30);
         }},
        {"minimum-rate-seconds",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.fetch.minimumRateWindow =
                 std::chrono::seconds(line.number(word, "minimum-rate-seconds", 1, 3600));
         }},
        {"timeout",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             // Zero is refused because libcurl takes a time-out of 0 as no time-out at all; 86400
             // seconds is one day.
             config.fetch.timeout = std::chrono::seconds(line.number(word, "timeout", 1, 86400));
         }},
        {"metrics-file",
         [](UpdateConfig& config, const Line& line, std::string_view word) {
             config.metricsFile = line.path(word, "metrics-file");
         }},
    };
    return table;
}

// The words a destination line may carry after its path.
UpdateDestination destinationOn(const Line& line, const std::vector<std::string_view>& words) {
    // words[0] is 'destination' itself, so two words mean that a path is there. A missing state or
    // series is found after the loop.
    if (words.size() < 2) {
        line.refuse("destination needs a path, then state=PATH and series=PATTERN");
    }
    UpdateDestination destination;
    // The index counts from 0 and the stored line from 1; requireWhole subtracts the 1 again.
    destination.line = line.index + 1;
    destination.path = line.path(words[1], "destination");
    std::set<std::string_view> given;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // Splits at the first '=' only, so "state=/a=b" gives the name "state" and the value
        // "/a=b". Without an '=', the name is the whole word.
        const auto equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
        // Noted before the word is interpreted, so "mode=0644 mode=0600" is refused at the second
        // word instead of the last one winning.
        if (!given.insert(name).second) line.refuse(std::string(name) + " given twice");
        // Whether there is an '=' is part of each match: "replace-existing=yes" and a bare "state"
        // both fall through to the unknown-word refusal.
        if (name == "replace-existing" && equals == std::string_view::npos) {
            destination.replaceExisting = true;
        } else if (name == "state" && equals != std::string_view::npos) {
            destination.state = line.path(value, "state");
        } else if (name == "series" && equals != std::string_view::npos) {
            if (const auto problem = seriesProblem(value); !problem.empty()) {
                line.refuse("series " + quote(value) + " " + problem +
                            " (e.g. TARQ-OS-tool-*.pkg)");
            }
            destination.series = std::string(value);
        } else if (name == "mode" && equals != std::string_view::npos) {
            // Without a mode or kind word, the defaults in UpdateDestination stand.
            const auto mode = modeFrom(value);
            if (!mode) line.refuse("mode " + quote(value) + " " + modeRule);
            destination.mode = *mode;
        } else if (name == "kind" && equals != std::string_view::npos) {
            const auto kind = kindFrom(value);
            if (!kind) line.refuse("kind " + quote(value) + " " + kindRule);
            destination.kind = *kind;
        } else {
            line.refuse("unknown word " + quote(word) +
                        " for a destination (known: state=PATH, series=PATTERN, mode=MODE, "
                        "kind=KIND, replace-existing)");
        }
    }
    // An empty "state=" was already refused as not absolute, so an empty state here means the word
    // never came.
    if (destination.state.empty()) line.refuse("destination has no state=PATH");
    if (destination.series.empty()) line.refuse("destination has no series=PATTERN");
    return destination;
}

// What no single line shows: required settings, and destinations that
// would share a file or stand for the wrong one.
void requireWhole(const UpdateConfig& config, const LinesOf& lines) {
    // For faults that belong to no one line: the message names the configuration without a line.
    const auto refuse = [&](const std::string& rule) {
        throw Failure(lines.shownName() + ": " + rule);
    };
    for (const auto& [value, name] : {std::pair{&config.source, "source"},
                                      {&config.keyring, "keyring"},
                                      {&config.index, "index"}}) {
        if (value->empty()) refuse("has no '" + std::string(name) + "' line, which is required");
    }
    if (config.destinations.empty()) refuse("names no destination: nothing to keep current");
    if (!config.fetch.caFile.empty() && config.source.starts_with("/")) {
        refuse("gives a ca-file, which only an http:// or https:// source uses");
    }
    // Paths and states share one set, so a destination may not be another's state either, nor its
    // own: "destination /a state=/a" is refused at its second file.
    std::set<std::string> files;
    for (const auto& destination : config.destinations) {
        // Rebuilt from the stored number so that a refusal found this late still names the
        // destination's line.
        const Line line{lines, destination.line - 1};
        for (const auto& file : {destination.path, destination.state}) {
            if (!files.insert(file).second) {
                line.refuse(quote(file) +
                            " is named by another destination or state: each "
                            "destination and each state belongs to one line");
            }
        }
        // Installing a keyring at any other path would leave the configured keyring file as it
        // was.
        if (destination.kind == Kind::keyring && destination.path != config.keyring) {
            line.refuse("a keyring destination is the keyring " + quote(config.keyring) +
                        " itself, not " + quote(destination.path));
        }
        // With no 'revoked' line the setting is empty and differs from every absolute path, so
        // such a destination is refused here too, with a message that says which line to add.
        if (destination.kind == Kind::revocations && destination.path != config.revoked) {
            line.refuse("a revocations destination is the revoked file " +
                        (config.revoked.empty() ? std::string("(give one with 'revoked PATH')")
                                                : quote(config.revoked)) +
                        " itself, not " + quote(destination.path));
        }
    }
    // The metrics are written after a run, so a shared path would put figures where a key, a state
    // or an installed file belongs. The first test lets a configuration without metrics pass when
    // 'revoked' is empty as well.
    if (!config.metricsFile.empty() &&
        (files.contains(config.metricsFile) || config.metricsFile == config.keyring ||
         config.metricsFile == config.revoked)) {
        refuse("names " + quote(config.metricsFile) +
               " as the metrics-file and as a destination, state, keyring or revoked file: "
               "give the metrics their own file");
    }
}

}  // namespace

UpdateConfig parseUpdateConfig(std::string text, const std::string& path) {
    const LinesOf lines(std::move(text), "configuration " + quote(path));
    UpdateConfig config;
    config.path = path;
    // Messages about failed transfers quote this as the place to correct the source.
    config.fetch.setIn = quote(path);
    // UpdateConfig gives lockWait no initial value, so it must be set before the lines are read; a
    // lock-wait line then replaces it.
    config.lockWait = defaultLockWait;
    std::set<std::string_view> given;
    for (std::size_t i = 0; i < lines.count(); ++i) {
        const auto words = lines.words(i);
        if (words.empty()) continue;
        const Line line{lines, i};
        // Handled before the table and the `given` check, because this word may be repeated. File
        // order is kept.
        if (words[0] == "destination") {
            config.destinations.push_back(destinationOn(line, words));
            continue;
        }
        const auto setting = settings().find(words[0]);
        if (setting == settings().end()) {
            line.refuse("unknown word " + quote(words[0]) +
                        " (known: source, keyring, revoked, index, cache, index-state, "
                        "ca-file, lock-wait, rehash-after, parallel, minimum-rate, "
                        "minimum-rate-seconds, timeout, metrics-file, destination)");
        }
        // Stores the table's key rather than the word from the file; the key lives as long as the
        // process.
        if (!given.insert(setting->first).second) {
            line.refuse(std::string(setting->first) + " given twice");
        }
        // The count includes the setting's name, so a value that splits into two words is refused,
        // not cut short.
        if (words.size() != 2) {
            line.refuse(std::string(setting->first) + " takes exactly one value");
        }
        setting->second(config, line, words[1]);
    }
    requireWhole(config, lines);
    // Must follow requireWhole, which guarantees that destinations[0] exists. The first
    // destination in the file decides, so reordering destinations can move this default.
    if (config.indexState.empty()) {
        config.indexState = cli::directoryOf(config.destinations[0].state);
    }
    return config;
}

UpdateConfig loadUpdateConfig(const std::string& path) {
    UpdateConfig config =
        parseUpdateConfig(cli::readFile(path, maxUpdateConfigBytes, "configuration"), path);
    // A ca-file that cannot be read would be seen only as a certificate no
    // CA signed, on every transfer: it is found here, as the configuration's.
    if (const std::string& caFile = config.fetch.caFile; !caFile.empty()) {
        const auto refuse = [&](const std::string& why) {
            throw Failure(cli::reason::config,
                          "configuration " + quote(path) + ": ca-file " + quote(caFile) + " " +
                              why +
                              "; give in ca-file the PEM file of the CA that signed the "
                              "mirror's certificate, or remove the line to trust the system's CAs");
        };
        // stat follows symbolic links, so a link to a regular file is accepted. Each refuse
        // throws, so `info` is read only once stat has filled it.
        struct stat info;
        if (::stat(caFile.c_str(), &info) != 0) refuse(cli::withErrno("cannot be found"));
        if (!S_ISREG(info.st_mode)) refuse("is not a regular file");
        if (::access(caFile.c_str(), R_OK) != 0) refuse(cli::withErrno("cannot be read"));
    }
    return config;
}

// The Failure's own reason stops here: the caller sees only an empty result, which updateMachine
// turns into the configuration exit status. Exceptions of other types pass through.
std::optional<UpdateConfig> commandsUpdateConfig(const cli::Options& options) {
    const std::string* path = options.optional("config");
    try {
        return loadUpdateConfig(path ? *path : defaultUpdateConfig);
    } catch (const Failure& failure) {
        cli::reportProblem("manifest-install", failure.what());
        return std::nullopt;
    }
}

}  // namespace installer
