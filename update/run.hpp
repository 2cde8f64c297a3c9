// manifest-install update: every destination of the configuration brought to
// the newest release that the current release index lists for its series,
// and nothing done where it is current.
//
// The order is what makes it safe. The index's envelopes (NAAM.envelope,
// and NAAM.KEY.envelope for each other key whose scope covers the index;
// any may be missing) are fetched and the index admitted first, as install admits it
// (admitIndex: enough trusted keys, the configured index naam, unexpired,
// an index key only beside release keys); its grootte bounds the index,
// which is fetched next and read only as its envelope's sha256 covers it.
// An index older than the newest this machine accepted from the source
// (install/index_record.hpp) reaches no package; a newer one is recorded. Each destination's
// newest listed release is chosen from it (two releases of one series under
// the top volg refuse the destination: the choice would be a guess). A
// destination whose state records that release, and whose file is that
// release as an install leaves it (its bytes, owned by this run's user,
// with the configured mode), is current, and is left alone: its state keeps
// the index it recorded (manifest-install(1) says why). The others are taken keyrings first, then
// revocation lists, then packages: each release's envelopes are fetched (those the index's
// supplement names, else one per key of the keyring; a key's that the source
// does not hold is normal) and admitted under the keyring in force (so a
// package signed by a key that a keyring release of this run brought in is
// taken), its size taken from the index (or the envelope), and the package
// fetched into the cache and verified (SHA-256 and size) before it is handed
// to the install. A file several destinations need is fetched once and
// installed into each. One destination refused never stops the others.
//
// A dry run (UpdateConfig::dryRun) takes every step but the writes: states
// and the index record read without their locks, no index recorded, no
// lock's time set, each release judged (judgeCachedRelease) where it would
// be installed and reported wouldInstall; after a keyring or revocation
// release it would install, the keyring is read with that release from the
// cache in place of the file, in memory only, so what follows is judged as
// the run would judge it. Only the cache is written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "cli/keyring.hpp"
#include "install/admission.hpp"
#include "install/index.hpp"
#include "install/install.hpp"
#include "update/config.hpp"

namespace installer {

// A release fetched and verified, waiting in the cache to be installed.
struct CachedRelease {
    Admitted package;          // its envelope, admitted under the keyring in force
    std::string envelopePath;  // the envelope, in the cache
    std::string packagePath;   // the package, in the cache: its sha256 and size verified
    std::string shownSource;   // where it came from, for messages
    IndexFiles index;          // the index and its envelope, in the cache
    Admitted indexAdmitted;
    // What a state's index that names no keys stands for
    // (install/index_record.hpp).
    std::vector<std::string> unnamedIndexKeys;
};

// Prepares the install of `release` as `destination` under `keyring` with
// install's own steps (prepareRelease, install/install.hpp;
// update/install_fetched.cpp): the state's lock, the series, the rollback
// rule, the index recorded in the state, the copy hashed, key and
// geldig_tot judged again, a keyring or revocation list only when usable.
// The run commits what it prepared in groups (commitReleases: the copies
// made durable, then the states, then the renames). A first install is one
// when the state file is absent, replacing an existing destination only
// with the destination's replace-existing. Throws Failure (the reason,
// naming the file and the rule) when it refuses.
PreparedRelease installCachedRelease(const UpdateConfig& config,
                                     const UpdateDestination& destination, const Keyring& keyring,
                                     const CachedRelease& release);

// What installCachedRelease would decide, under no lock and writing
// nothing (judgeRelease, install/install.hpp): the dry run's install, which
// leaves nothing to commit.
PreparedRelease judgeCachedRelease(const UpdateConfig& config, const UpdateDestination& destination,
                                   const Keyring& keyring, const CachedRelease& release);

using InstallCached = std::function<PreparedRelease(const UpdateConfig&, const UpdateDestination&,
                                                    const Keyring&, const CachedRelease&)>;

// wouldInstall: a dry run's installed (UpdateConfig::dryRun).
enum class UpdateStatus { installed, current, refused, wouldInstall };

// What became of one destination.
struct DestinationReport {
    const UpdateDestination* destination = nullptr;
    UpdateStatus status = UpdateStatus::refused;
    // Why, in one word (installed and current: "ok"), and the exit status
    // it calls for (cli/failure.hpp).
    cli::Reason reason;
    // Refused by a problem of the whole source (or of the run) that stopped
    // it before this destination was judged: the same for every such
    // destination, said once.
    bool sourceWide = false;
    // "NAAM volg N" (installed: ", signed by 'A' and 'B'", the keys that
    // counted, as install names them), or the reason it was refused
    std::string detail;
};

// The reason of a destination installed or current.
inline constexpr cli::Reason reasonDone{"ok", 0};

using OnDecided = std::function<void(const DestinationReport&)>;
using OnSourceProblem = std::function<void(const cli::Failure&)>;

// The run over `config`, in the configuration's order of destinations;
// `install` is called for each release to install (installCachedRelease but
// in tests). `onDecided` (when given) is called with each destination's
// report as soon as it is decided, in the order they are decided (a keyring
// release right after it is installed, before anything is judged under
// it); `onSourceProblem` once, before the reports it decides, when a
// problem of the whole source stops the run (the index cannot be had or
// admitted). Throws Failure only for what stops the whole run before any
// destination is looked at (the cache cannot be locked).
std::vector<DestinationReport> runUpdate(const UpdateConfig& config, const InstallCached& install,
                                         const OnDecided& onDecided = {},
                                         const OnSourceProblem& onSourceProblem = {});

// The exit status of a run that ended with `reports`: the most serious of
// their reasons' (1 a refusal of trust, then 78 the configuration, then 75
// try again later, then 0).
int runStatus(const std::vector<DestinationReport>& reports);

// "installed", "current", "refused" or "would-install".
const char* statusWord(UpdateStatus status);

// "STATUS\tDESTINATION\tREASON\tDETAIL\n", each field as a report shows it
// (cli::fieldText for the destination; the detail on one line).
std::string reportLine(const DestinationReport& report);

// "source\tSOURCE\tREASON\tDETAIL\n": a problem of the whole source, said
// once before the destinations it refuses (their lines then say "see
// above").
std::string sourceLine(const std::string& source, const cli::Failure& failure);

// `failure` with a hint when the file system refused a write as read-only
// (EROFS): under the service's unit, a directory not among its
// ReadWritePaths; the configuration's matter then (reason config).
cli::Failure withUnitHint(const cli::Failure& failure);

// How serious an exit status is, for runStatus: 0 done, 75, 78, then 1.
int severity(int status);

}  // namespace installer
