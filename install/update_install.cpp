// The install of a release `update` fetched and verified (install/update.hpp,
// installCachedRelease): the seam between fetching and installing.
//
// Not built yet: the next step of this work implements it from
// install/install.cpp's own steps (the state's lock, nextState, the copy
// hashed into a private file beside the destination, requireUsable for a
// keyring or revocation list, requireStillValid for the package's and the
// index's envelopes, the state written durably, then the rename and the
// directory sync). Until then every release `update` would install is
// refused with this message, and nothing is written.
#include "cli/failure.hpp"
#include "install/update.hpp"

namespace installer {

void installCachedRelease(const UpdateConfig&, const UpdateDestination&, const Keyring&,
                          const CachedRelease& release) {
    throw cli::Failure("fetched and verified " + release.shownSource +
                       ", but this build of manifest-install does not install from update yet: "
                       "use manifest-install install with the files in the cache");
}

}  // namespace installer
