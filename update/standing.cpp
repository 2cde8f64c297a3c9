/*
 * Reads the configuration, keyring, index record, cached envelopes and state files into one
 * MachineStanding, then turns that snapshot into warnings for a given time. standingOf does the
 * reading and keeps each failure as text beside the part it concerns, so one unreadable file
 * doesn't hide the rest. keysFor and warningsOf work on the snapshot alone. The snapshot holds
 * pointers into the configuration's destinations and its own keyring, so both must stay in place
 * while it is used.
 */
#include "update/standing.hpp"

#include <algorithm>

#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/times.hpp"
#include "core/verify.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

// The manifests of the envelopes of `naam` in the cache (NAAM.envelope and
// one per key of the keyring) that verify under a key of the keyring, each
// with its key. Throws Failure when the cache cannot be opened.
std::vector<mv::KeyedManifest> cachedManifests(const UpdateConfig& config, const Keyring& keyring,
                                               const std::string& naam) {
    // Opened only for the Failure it throws: the loop below skips an envelope it can't read, so
    // without this an unreadable cache would look like one holding no envelopes.
    cli::openDirectory(config.cache, "cache directory");
    std::vector<std::string_view> texts;
    // Same order as keyring.keys, which lets standingOf use a result's keyIndex as a position in
    // that list.
    for (const auto& key : keyring.keys) texts.push_back(key.text);
    std::vector<std::string> names = {cli::firstEnvelopeName(naam)};
    for (const auto& key : keyring.keys) names.push_back(cli::keyEnvelopeName(naam, key.text));
    std::vector<mv::KeyedManifest> found;
    if (texts.empty()) return found;
    for (const auto& name : names) {
        const auto bytes = mv::readEnvelopeFile(cli::pathIn(config.cache, name).c_str());
        if (!bytes) continue;
        // The key is the one that verifies, whatever file name the envelope was found under, so
        // one key can turn up twice: from the first envelope and from its own. An envelope that
        // verifies but names another naam is dropped.
        if (auto keyed = mv::verifyEnvelopeUnderAny(texts, *bytes);
            keyed && keyed->manifest.naam == naam) {
            found.push_back(std::move(*keyed));
        }
    }
    return found;
}

// "3 days", "5 hours", "40 minutes", "10 seconds": the largest whole unit.
std::string span(std::int64_t seconds) {
    // Largest first, and the remainder is cut off: 43200 gives "12 hours", 7199 gives "1 hour".
    // The unit of size 1 accepts whatever is left, zero included.
    static constexpr std::pair<std::int64_t, const char*> units[] = {
        {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    for (const auto& [size, name] : units) {
        if (seconds >= size || size == 1) {
            const std::int64_t whole = seconds / size;
            return std::to_string(whole) + " " + name + (whole == 1 ? "" : "s");
        }
    }
    return "";
}

}  // namespace

MachineStanding standingOf(const UpdateConfig& config) {
    MachineStanding machine;
    try {
        machine.keyring = loadKeyring(config.keyring, config.revoked);
    } catch (const Failure& failure) {
        machine.keyringProblem = failure.what();
    }
    const std::string recordPath =
        cli::pathIn(config.indexState, indexRecordName(config.source, config.index));
    try {
        // When no text comes back, recorded and recordProblem both stay empty: no record is not a
        // problem.
        if (const auto text = readUnlockedText(recordPath, maxIndexRecordBytes)) {
            machine.index.recorded = parseIndexRecord(*text, quote(recordPath));
        }
    } catch (const Failure& failure) {
        machine.index.recordProblem = failure.what();
    }
    if (machine.keyring) {
        try {
            const auto manifests = cachedManifests(config, *machine.keyring, config.index);
            // The newest of them: envelopes of one index agree, and a
            // leftover of an older one never hides the newer.
            for (const auto& keyed : manifests) {
                // volg and expires are set together so that they describe the same envelope: with
                // 41 and 42 in the cache, 42 and its own geldig_tot are kept. On equal volg the
                // first found stays.
                if (!machine.index.volg || keyed.manifest.volg > *machine.index.volg) {
                    machine.index.volg = keyed.manifest.volg;
                    machine.index.expires = keyed.manifest.geldig_tot;
                }
            }
            if (!machine.index.volg) {
                machine.index.envelopeProblem = "no envelope of " + quote(config.index) +
                                                " in the cache " + quote(config.cache) +
                                                " verifies under the keyring";
            }
        } catch (const Failure& failure) {
            machine.index.envelopeProblem = failure.what();
        }
    } else {
        machine.index.envelopeProblem = "the keyring could not be read";
    }
    for (const auto& destination : config.destinations) {
        DestinationStanding standing;
        standing.destination = &destination;
        try {
            // No state leaves installed and problem both empty, which warningsOf reports as not
            // installed.
            standing.installed = readStateUnlocked(destination.state);
        } catch (const Failure& failure) {
            standing.problem = failure.what();
        }
        standing.times = stateTimes(destination.state);
        if (standing.installed && !standing.installed->naam.empty() && machine.keyring) {
            try {
                for (const auto& keyed :
                     cachedManifests(config, *machine.keyring, standing.installed->naam)) {
                    const TrustedKey* key = &machine.keyring->keys[keyed.keyIndex];
                    // The cache can hold envelopes of a release other than the installed one: with
                    // volg 7 installed, an envelope for volg 8 says nothing about who signed 7.
                    // The search by address keeps a key found in two envelopes from being listed
                    // twice.
                    if (keyed.manifest.sha256 == standing.installed->sha256 &&
                        keyed.manifest.volg == standing.installed->volg &&
                        std::find(standing.signers.begin(), standing.signers.end(), key) ==
                            standing.signers.end()) {
                        standing.signers.push_back(key);
                    }
                }
                // Set even when signers is empty: the cache was read and no envelope matched,
                // which differs from not knowing.
                standing.signersKnown = true;
            } catch (const Failure&) {
                // The cache is not this user's to read: unknown.
            }
        }
        machine.destinations.push_back(std::move(standing));
    }
    return machine;
}

std::vector<const TrustedKey*> keysFor(const MachineStanding& machine,
                                       const DestinationStanding& destination) {
    std::vector<const TrustedKey*> keys;
    if (!machine.keyring) return keys;
    for (const auto& key : machine.keyring->keys) {
        if (!destination.installed || destination.installed->naam.empty() ||
            machine.keyring->mayCover(key, destination.installed->naam)) {
            keys.push_back(&key);
        }
    }
    return keys;
}

// Problems of the keyring, the record and the index belong to the machine, so they are repeated
// for each destination asked about.
std::vector<std::string> warningsOf(const MachineStanding& machine,
                                    const DestinationStanding& destination, std::int64_t at,
                                    const Margins& margins) {
    std::vector<std::string> warnings;
    if (!destination.problem.empty()) warnings.push_back(destination.problem);
    if (destination.problem.empty() && !destination.installed) {
        warnings.push_back("not installed: no state " + quote(destination.destination->state));
    }
    if (!machine.keyringProblem.empty()) warnings.push_back(machine.keyringProblem);
    if (!machine.index.recordProblem.empty()) warnings.push_back(machine.index.recordProblem);
    // The margin is inclusive: at 43200 seconds left the default warns "in 12 hours", at 43201 it
    // is silent. At zero left the index already counts as expired.
    if (const auto& expires = machine.index.expires; expires && *expires - at <= margins.index) {
        warnings.push_back(*expires <= at
                               ? "the index in the cache expired at " + cli::utcText(*expires) +
                                     ": the next run refuses it unless the "
                                     "publisher's index is current again"
                               : "the index in the cache expires at " + cli::utcText(*expires) +
                                     ", in " + span(*expires - at) + " (warned " +
                                     span(margins.index) + " ahead)");
    }
    bool anyTrusted = false;
    for (const TrustedKey* key : keysFor(machine, destination)) {
        // keysFor returns nothing without a keyring, so the dereference here is reached only when
        // there is one. A key not trusted at this time gets no warning of its own; it counts only
        // towards the check after the loop.
        if (machine.keyring->standingOf(*key, at) != Standing::trusted) continue;
        anyTrusted = true;
        if (key->notAfter && *key->notAfter - at <= margins.key) {
            warnings.push_back("the key " + machine.keyring->nameOf(*key) + " is valid until " +
                               cli::utcText(*key->notAfter) + ", in " + span(*key->notAfter - at) +
                               " (warned " + span(margins.key) + " ahead)");
        }
    }
    // Without a keyring this stays silent, since keyringProblem has already given the cause.
    if (machine.keyring && !anyTrusted) {
        warnings.push_back("no key of the keyring " + quote(machine.keyring->path) +
                           " that may sign this release is trusted now");
    }
    return warnings;
}

}  // namespace installer
