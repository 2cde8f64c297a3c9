// The install of one admitted release as its destination, shared by
// `install` (a package and its envelopes given on the command line) and
// `update` (a release it fetched into its cache): install/install.cpp says
// why the steps come in their order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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
};

// Installs it. Returns whether it was the release the state recorded
// already (written again, which finishes an install a crash cut short).
// Throws Failure naming the file and the rule when it refuses; nothing is
// changed then.
bool installRelease(ReleaseInstall install);

// What installRelease would decide, without its lock and writing nothing
// (update's dry run): the destination and the kind of file it is, the
// state's rules (series, rollback, a first install), a keyring or
// revocation list usable and stranding nothing, the release and the index
// still valid now. Throws the Failure installRelease would throw for them.
void judgeRelease(ReleaseInstall install);

}  // namespace installer
