// manifest-install install: one package, from its envelope to its place.
//
// The order is what makes it safe. Everything that can refuse without
// touching anything comes first (keys, envelope, name, expiry). Then, under
// the lock: the state is read and judged, the package is copied into a
// private file beside the destination while it is hashed, and the copy is
// made durable; only when the hash matches is the new state written
// durably, and only after that is the copy renamed into place and the
// directory synced. A crash or a failure at any point leaves the old package
// or the new one, never a state that would let an older release back in.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/hashing.hpp"
#include "install/admission.hpp"
#include "install/commands.hpp"
#include "install/dates.hpp"
#include "install/keyring.hpp"
#include "install/state.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

// The installed file's mode: packages are public, as a copy by the old
// script made them.
constexpr unsigned installedMode = 0644;

// The destination's directory, open, and the name in it.
struct Destination {
    std::string path;
    std::string directory;
    std::string name;
    mv::Descriptor directoryFd;
};

Destination openDestination(const std::string& path) {
    Destination destination{path, cli::directoryOf(path), cli::baseName(path), mv::Descriptor()};
    if (destination.name.empty() || destination.name == "." || destination.name == "..") {
        throw Failure("destination " + quote(path) + " does not name a file");
    }
    destination.directoryFd = cli::openDirectory(destination.directory, "destination directory");
    return destination;
}

// Only a regular file is ever replaced: renaming over a directory, a link
// or a device would install somewhere the caller did not mean.
void requireReplaceable(const Destination& destination) {
    struct stat info;
    if (::fstatat(destination.directoryFd.get(), destination.name.c_str(), &info,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw Failure(cli::withErrno("cannot examine the destination " + quote(destination.path)));
    }
    if (S_ISREG(info.st_mode)) return;
    const char* kind = S_ISDIR(info.st_mode)   ? "a directory"
                       : S_ISLNK(info.st_mode) ? "a symbolic link"
                                               : "not a regular file";
    throw Failure("destination " + quote(destination.path) + " is " + kind +
                  "; only a regular file or nothing is replaced");
}

// --lock-wait SECONDS: plain digits within the limit, else a command-line
// error.
std::chrono::seconds lockWaitOf(const cli::Options& options) {
    const std::string* given = options.optional("lock-wait");
    if (!given) return defaultLockWait;
    long long seconds = -1;
    const auto [end, error] =
        std::from_chars(given->data(), given->data() + given->size(), seconds);
    if (given->empty() || !std::isdigit(static_cast<unsigned char>(given->front())) ||
        error != std::errc() || end != given->data() + given->size() ||
        seconds > maxLockWait.count()) {
        throw cli::UsageError("--lock-wait takes whole seconds from 0 to " +
                              std::to_string(maxLockWait.count()) + ", not " + quote(*given));
    }
    return std::chrono::seconds(seconds);
}

int installPackage(const cli::Options& options) {
    const auto& args = options.positionals();
    const std::string& envelopePath = args[0];
    const std::string& packagePath = args[1];
    const std::string* revoked = options.optional("revoked");
    const std::chrono::seconds lockWait = lockWaitOf(options);
    const Keyring keyring = loadKeyring(options.required("keyring"), revoked ? *revoked : "");
    const std::int64_t at = now();
    const auto trusted = trustedKeys(keyring, at);
    const Admitted admitted = admit(keyring, trusted, envelopePath, readEnvelope(envelopePath),
                                    cli::baseName(packagePath), at);
    const mv::Manifest& manifest = admitted.manifest;
    const mv::Descriptor package = cli::openForReading(packagePath, "package");
    const Destination destination = openDestination(args[2]);

    const LockedState state(options.required("state"), lockWait);
    if (state.isOwnFile(destination.directoryFd.get(), destination.name)) {
        throw Failure("destination " + quote(destination.path) +
                      " is the state file or its lock; give them different names");
    }
    requireReplaceable(destination);
    // Under the lock no other run on this state is alive; a copy some run
    // still holds (one on another state) is left alone.
    cli::removeStaleTemporaries(destination.directoryFd.get(), ".manifest-install-");
    const bool sameAgain =
        isSameReleaseAgain(state.read(), manifest, options.has("first-install"), state.path());

    cli::TemporaryFileAt copy(destination.directoryFd.get(), destination.directory,
                              ".manifest-install-");
    const std::string actual = cli::sha256OfDescriptor(
        package.get(), cli::named("package", packagePath), copy.fd(), copy.shownName());
    if (actual != manifest.sha256) {
        throw Failure("package " + quote(packagePath) + " has SHA-256 " + actual +
                      ", but the envelope " + quote(envelopePath) + " says " + manifest.sha256);
    }
    copy.finish(installedMode);
    if (!sameAgain) state.write({manifest.volg, manifest.sha256});
    copy.renameTo(destination.name);
    cli::syncDirectory(destination.directoryFd.get(), destination.directory);
    cli::print("installed " + manifest.naam + " (volg " + std::to_string(manifest.volg) +
               ", signed by " + keyring.nameOf(*admitted.key) + ") as " + quote(destination.path) +
               "\n");
    return 0;
}

}  // namespace

const cli::Command installCommand{
    "install",
    {keyringOption,
     revokedOption,
     helpOption,
     {"state", 's', true},
     {"first-install", 0, false},
     {"lock-wait", 0, true}},
    3,
    "usage: manifest-install install -k KEYRING [-r REVOKED] -s STATE [--first-install]\n"
    "         [--lock-wait SECONDS] ENVELOPE PACKAGE DESTINATION\n"
    "Installs PACKAGE as DESTINATION when ENVELOPE is signed by a key of KEYRING valid\n"
    "now and not in REVOKED, names PACKAGE's file name, has not expired, and is newer\n"
    "than the release recorded in STATE (or the same release again). The copy is hashed\n"
    "and made durable, STATE is updated durably, and only then is the copy renamed into\n"
    "place. Runs on one STATE wait for each other (a lock on STATE.lock), at most\n"
    "SECONDS (default 120). Without STATE,\n"
    "only --first-install lets the install go ahead.\n",
    installPackage};

}  // namespace installer
