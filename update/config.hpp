// The configuration of `manifest-install update` (by default
// /etc/manifest-install/update.conf; manifest-install(1) documents it).
//
// One setting or destination per line; words are separated by spaces or
// tabs; blank lines and lines beginning with '#' are ignored:
//
//   source DIRECTORY | http://... | https://...     (required)
//   keyring PATH                                     (required)
//   revoked PATH
//   index NAAM                                       (required)
//   cache DIRECTORY           default /var/cache/manifest-install
//   index-state DIRECTORY     default the first destination's state's directory
//   ca-file PATH              the only CAs trusted for https
//   lock-wait SECONDS         default 120
//   parallel N                1 to 16, default 4
//   minimum-rate BYTES        per second, default 1024
//   minimum-rate-seconds S    the window it is judged over, default 30
//   timeout SECONDS           one transfer at most, default 3600
//   metrics-file PATH         written after every run (update/metrics.hpp)
//   destination PATH state=PATH series=PATTERN [mode=MODE]
//               [kind=package|keyring|revocations] [replace-existing]
//
// Every setting at most once, every destination and state once; paths are
// absolute. A keyring destination is the keyring itself, a revocations
// destination the revoked file. Anything else (an unknown word, a value
// that breaks its rule, a missing required setting) refuses the whole file,
// naming the line and the rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "install/settings.hpp"
#include "update/fetch.hpp"

namespace installer {

inline constexpr const char* defaultUpdateConfig = "/etc/manifest-install/update.conf";
inline constexpr const char* defaultCache = "/var/cache/manifest-install";
// Room for some 7,000 destinations, each a line of about 150 bytes.
inline constexpr std::size_t maxUpdateConfigBytes = 1024 * 1024;

struct UpdateDestination {
    std::string path;
    std::string state;
    std::string series;
    unsigned mode = defaultMode;
    Kind kind = Kind::package;
    bool replaceExisting = false;  // a first install may replace what is there
    std::size_t line = 0;
};

inline constexpr std::chrono::seconds defaultRehashAfter{7 * 86400};
inline constexpr std::chrono::seconds maxRehashAfter{366 * 86400};

struct UpdateConfig {
    std::string path;
    std::string source;
    std::string keyring;
    std::string revoked;  // empty: none
    std::string index;    // the index's naam
    std::string cache = defaultCache;
    // Where the newest index accepted is recorded (install/index_record.hpp).
    std::string indexState;
    std::chrono::seconds lockWait;
    // A destination whose file has the identity and times its state
    // recorded when it was last hashed (install/state.hpp, version 5) is
    // taken as current without being read, for at most this long after
    // that hash (rehash-after; 0: every file is hashed on every run); with
    // `rehash` (update --rehash), every file is hashed on this run.
    std::chrono::seconds rehashAfter = defaultRehashAfter;
    bool rehash = false;
    FetchSettings fetch;
    std::string metricsFile;  // empty: none
    std::vector<UpdateDestination> destinations;
    // Not a word of the file: `update --dry-run` sets it. Everything is
    // fetched and judged as in a run, and nothing but the cache is written
    // (update/run.hpp).
    bool dryRun = false;
};

// The configuration `text` (read from `path`, as messages name it). Throws
// Failure naming the line and the rule.
UpdateConfig parseUpdateConfig(std::string text, const std::string& path);

// The configuration file at `path`, opened as any input is (a regular
// file, at most maxUpdateConfigBytes).
UpdateConfig loadUpdateConfig(const std::string& path);

// The configuration a command names (its --config, else
// defaultUpdateConfig); when it cannot be read, the reason is said on
// standard error and there is none: whatever stops it being read is the
// configuration's (exit status 78).
std::optional<UpdateConfig> commandsUpdateConfig(const cli::Options& options);

}  // namespace installer
