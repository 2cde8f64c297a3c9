// The install of one admitted release as its destination, shared by
// `install` (a package and its envelopes given on the command line) and
// `update` (a release it fetched into its cache): install/install.cpp says
// why the steps come in their order.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "cli/keyring.hpp"
#include "install/admission.hpp"
#include "install/settings.hpp"
#include "install/state.hpp"

namespace installer {

// One release to install, admitted under `keyring` (the keyring in force):
// what the state and the destination are told (request: first install,
// replace-existing, series, the index presented, the destination's and the
// state's paths), the package file and its first envelope as messages name
// them, and the index it came through, if any.
struct ReleaseInstall {
    const Keyring& keyring;
    const Admitted& release;
    const Admitted* index = nullptr;  // its entry was checked against the release
    std::string envelopePath;
    std::string packagePath;
    InstallRequest request;
    Kind kind = Kind::package;
    unsigned mode = defaultMode;
    std::chrono::seconds lockWait = defaultLockWait;
    // The series of the machine's other destinations (update's
    // configuration): a keyring or revocation list must leave them
    // admissible too, as it must the destination's own.
    std::vector<std::string> followedSeries = {};
    // The package was hashed against the release's sha256 as this run
    // fetched it into its cache, which this run holds locked and no other
    // user may write (update/fetch.hpp): its copy is made by the kernel
    // (copy_file_range, a reflink where the file system shares blocks)
    // without reading it again, its size still checked. Where the kernel
    // cannot, it is copied and hashed as any package is.
    bool verifiedInCache = false;
};

// Installs it. Returns whether it was the release the state recorded
// already (written again, which finishes an install a crash cut short).
// Throws Failure naming the file and the rule when it refuses; nothing is
// changed then. prepareRelease then commitReleases of that one alone.
bool installRelease(ReleaseInstall install);

// What installRelease would decide, without its lock and writing nothing
// (update's dry run): the destination and the kind of file it is, the
// state's rules (series, rollback, a first install), a keyring or
// revocation list usable and stranding nothing, the release and the index
// still valid now. Throws the Failure installRelease would throw for them.
void judgeRelease(ReleaseInstall install);

// A release prepared for the commit: every check passed under its state's
// lock (held for the life of this object), its verified copy beside the
// destination under a temporary name with its mode, not yet durable.
// Dropped before it is committed, it changes nothing (the copy goes).
// Empty (default-made): nothing to commit.
class PreparedRelease {
public:
    struct Parts;
    PreparedRelease();
    explicit PreparedRelease(std::unique_ptr<Parts> parts);
    PreparedRelease(PreparedRelease&&) noexcept;
    PreparedRelease& operator=(PreparedRelease&&) noexcept;
    ~PreparedRelease();
    // Whether it is the release the state recorded already.
    bool again() const;
    std::unique_ptr<Parts> parts;
};

// Everything of installRelease up to the commit. Throws Failure as
// installRelease does; nothing is changed then.
PreparedRelease prepareRelease(ReleaseInstall install);

// Commits `releases` together, with install's order for each and one wait
// per step for all: every copy made durable, then every new state written
// and made durable and renamed over its state, then each state directory
// synced once; only then every copy renamed over its destination, and each
// destination directory synced once. One result per release, in order:
// empty when it is installed, else the failure that stopped it (one that
// failed before its state was renamed changed nothing; after, its state is
// ahead of its file, which the next run or install of the same release
// finishes). At most maxCommittedTogether at once (each holds two pending
// temporary files, cli/cleanup.hpp).
std::vector<std::optional<cli::Failure>> commitReleases(std::vector<PreparedRelease>& releases);
inline constexpr std::size_t maxCommittedTogether = 24;

}  // namespace installer
