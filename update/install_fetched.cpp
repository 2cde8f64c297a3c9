// The install of a release `update` fetched and verified
// (update/run.hpp, installCachedRelease): install's own steps
// (prepareRelease), told what the destination's line of the configuration
// says. A destination without a state file is a first install bound to the
// configured series; one that already holds a file is replaced then only
// with replace-existing. The dry run's judgeCachedRelease asks the same
// questions and changes nothing.
#include "install/index_record.hpp"
#include "install/install.hpp"
#include "update/run.hpp"

namespace installer {

namespace {

// What install's own steps are told about `release` and `destination`.
ReleaseInstall installOf(const UpdateConfig& config, const UpdateDestination& destination,
                         const Keyring& keyring, const CachedRelease& release) {
    InstallRequest request;
    request.firstInstall = true;  // only ever consulted when the state file is absent
    request.replaceExisting = destination.replaceExisting;
    request.series = destination.series;
    request.index = acceptedIndexOf(release.indexAdmitted);
    request.stillBinds = [&](const AcceptedIndex& recorded) {
        return indexStillBinds(keyring, recorded, release.unnamedIndexKeys);
    };
    request.destinationPath = destination.path;
    request.statePath = destination.state;
    // Only a keyring or revocation list is judged against the series the
    // machine follows: a package's install leaves them unread, and copying
    // them for every destination would grow with the square of their number.
    std::vector<std::string> followed;
    if (destination.kind != Kind::package) {
        for (const auto& other : config.destinations) followed.push_back(other.series);
    }
    // The package was hashed into the cache as it was fetched (update/fetch.hpp).
    return {keyring,
            release.package,
            &release.indexAdmitted,
            release.envelopePath,
            release.packagePath,
            request,
            destination.kind,
            destination.mode,
            config.lockWait,
            std::move(followed),
            true};
}

}  // namespace

PreparedRelease installCachedRelease(const UpdateConfig& config,
                                     const UpdateDestination& destination, const Keyring& keyring,
                                     const CachedRelease& release) {
    return prepareRelease(installOf(config, destination, keyring, release));
}

PreparedRelease judgeCachedRelease(const UpdateConfig& config, const UpdateDestination& destination,
                                   const Keyring& keyring, const CachedRelease& release) {
    judgeRelease(installOf(config, destination, keyring, release));
    return {};
}

}  // namespace installer
