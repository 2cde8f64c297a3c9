// Where a machine kept by `update` stands, read from its files and changing
// none of them: what `manifest-install status` shows and the metrics file
// (update/metrics.hpp) holds. Each file is read as far as this user may
// (the states are 0644; the cache is 0700, root's when the service runs
// it): what cannot be read is said, never guessed.
//
// Per destination: the release its state records and when the state was
// written (its install), when a run last found it current or installed it
// (install/state.hpp, StateTimes), and the keys whose envelopes of that
// release in the cache verify under the keyring. For the source: the index
// this machine accepted last (install/index_record.hpp), and the volg and
// geldig_tot of the index envelope in the cache (the last one fetched),
// verified under the keyring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/keyring.hpp"
#include "install/index_record.hpp"
#include "install/state.hpp"
#include "update/config.hpp"

namespace installer {

// Warnings come this long before a key's not-after, unless told: time to
// install a keyring release that trusts its successor.
inline constexpr std::int64_t defaultKeyMargin = 14 * 86400;
// And this long before the index's geldig_tot: an index lives a day by
// default and is signed again daily (manifest-sign refresh-index), so a
// key's margin would always warn; half a day left means a refresh missed.
inline constexpr std::int64_t defaultIndexMargin = 12 * 3600;

struct Margins {
    std::int64_t key = defaultKeyMargin;
    std::int64_t index = defaultIndexMargin;
};

struct DestinationStanding {
    const UpdateDestination* destination = nullptr;
    std::optional<InstalledRelease> installed;
    std::string problem;  // why the state could not be read; empty when it could
    StateTimes times;
    // The keys (as the keyring names them) whose envelopes of the installed
    // release verify; unknown when the cache could not be read.
    std::vector<const TrustedKey*> signers;
    bool signersKnown = false;
};

struct IndexStanding {
    std::optional<IndexRecord> recorded;  // the newest accepted
    std::string recordProblem;
    std::optional<std::int64_t> volg;     // the cached envelope's
    std::optional<std::int64_t> expires;  // its geldig_tot
    std::string envelopeProblem;
};

struct MachineStanding {
    std::optional<Keyring> keyring;
    std::string keyringProblem;
    IndexStanding index;
    std::vector<DestinationStanding> destinations;
};

MachineStanding standingOf(const UpdateConfig& config);

// What a monitor should hear about `destination` at `at`: not installed,
// a state that cannot be read, the index expired or expiring within
// margins.index seconds (its geldig_tot - at <= the margin), a key that may
// sign its release still trusted but with a not-after within margins.key,
// no such key trusted.
std::vector<std::string> warningsOf(const MachineStanding& machine,
                                    const DestinationStanding& destination, std::int64_t at,
                                    const Margins& margins);

// The keys of the keyring that may sign the destination's release: those
// whose scope covers the installed naam (every key when none is).
std::vector<const TrustedKey*> keysFor(const MachineStanding& machine,
                                       const DestinationStanding& destination);

}  // namespace installer
