// manifest-install install: one package, from its envelope to its place;
// and installRelease (install/install.hpp), the steps under the lock that
// `update` takes for every release it fetched.
//
// The order is what makes it safe. Everything that can refuse without
// touching anything comes first (keys, envelope, name, expiry). Then, under
// the lock: the state is read and judged (its series, volg and sha256), the
// package is copied into a private file beside the destination while it is
// hashed, and the copy is made durable; only when the hash matches, a
// keyring or revocation list reads as one, and the key and geldig_tot still
// hold by the clock read again (a run may have waited long for the lock) is
// the new state written durably, and only after that is the copy renamed
// into place and the directory synced. A crash or a failure at any point leaves the old package
// or the new one, never a state that would let an older release back in.
#include "install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "cli/clock.hpp"
#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/keyring.hpp"
#include "cli/opening.hpp"
#include "cli/series.hpp"
#include "cli/temporaries.hpp"
#include "cli/times.hpp"
#include "install/admission.hpp"
#include "install/commands.hpp"
#include "install/index.hpp"
#include "install/index_record.hpp"
#include "install/settings.hpp"
#include "install/state.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

// --mode, checked before anything is read.
unsigned installedMode(const cli::Options& options) {
    const std::string* text = options.optional("mode");
    if (!text) return defaultMode;
    const auto mode = modeFrom(*text);
    if (!mode) throw cli::UsageError("--mode " + quote(*text) + " " + modeRule);
    return *mode;
}

// --series or --rebind-series (`name`), checked before anything is read.
std::string seriesOption(const cli::Options& options, const char* name) {
    const std::string* series = options.optional(name);
    if (!series) return "";
    if (const std::string problem = seriesProblem(*series); !problem.empty()) {
        throw cli::UsageError("--" + std::string(name) + " " + quote(*series) + " " + problem +
                              " (e.g. TARQ-OS-tool-*.pkg)");
    }
    return *series;
}

// What the command line says about the state and the destination, checked
// before anything is read.
InstallRequest requestFrom(const cli::Options& options) {
    InstallRequest request;
    request.firstInstall = options.has("first-install");
    request.replaceExisting = options.has("replace-existing");
    if (request.replaceExisting && !request.firstInstall) {
        throw cli::UsageError(
            "--replace-existing is for a first install: give --first-install too");
    }
    request.series = seriesOption(options, "series");
    request.rebindSeries = seriesOption(options, "rebind-series");
    if (!request.series.empty() && !request.rebindSeries.empty()) {
        throw cli::UsageError(
            "--series binds a new destination, --rebind-series changes the "
            "series of one: give one of them");
    }
    return request;
}

Kind kindOption(const cli::Options& options) {
    const std::string* kind = options.optional("kind");
    if (!kind) return Kind::package;
    if (const auto known = kindFrom(*kind)) return *known;
    throw cli::UsageError("--kind " + quote(*kind) + " " + kindRule);
}

// A keyring or revocation list is installed only when this program can use
// it and the keys it leaves trusted now could still admit everything the
// machine depends on (`needs`, judged as cli/stranding.hpp says): its own
// successor, the index the machine follows, the series of its destinations.
// One that could not be read, or strands any of them, would end every later
// install that needs it, its own correction included. Judged on the copy
// that would be renamed into place.
void requireUsable(Kind kind, const std::string& copyPath, const Keyring& current,
                   const std::string& packagePath, const Dependencies& needs, std::int64_t at) {
    if (kind == Kind::package) return;
    const char* what = kind == Kind::keyring ? "a keyring" : "a revocation list";
    // Read from the copy, named as the package: the copy's name means
    // nothing to whoever reads the refusal.
    const KeyringSource copy{packagePath, copyPath};
    try {
        const Keyring next = kind == Kind::keyring ? loadKeyring(copy, current.revocationPath)
                                                   : loadKeyring(current.path, copy);
        trustedKeys(next, at);
        requireNothingStranded(next, needs, at);
    } catch (const Failure& failure) {
        throw Failure("package " + quote(packagePath) + " is not " + what +
                      " this program can install: " + failure.what());
    }
}

// What the machine depends on, for requireUsable: the release's naam (its
// successor's), the index this install comes through and the one the state
// recorded, the series the destination is bound to and the `followed` ones
// (update's other destinations).
Dependencies dependenciesOf(const ReleaseInstall& install,
                            const std::optional<InstalledRelease>& last,
                            const std::optional<InstalledRelease>& next) {
    Dependencies needs;
    needs.successor = install.release.manifest.naam;
    if (install.index) needs.indexes.push_back(install.index->manifest.naam);
    if (last && last->index &&
        std::find(needs.indexes.begin(), needs.indexes.end(), last->index->naam) ==
            needs.indexes.end()) {
        needs.indexes.push_back(last->index->naam);
    }
    const std::string& own = next ? next->series : last ? last->series : install.request.series;
    if (!own.empty()) needs.series.push_back(own);
    // Each series once, looked up (not searched for: thousands of followed
    // series would take the square of their number).
    std::set<std::string> listed(needs.series.begin(), needs.series.end());
    for (const auto& series : install.followedSeries) {
        if (listed.insert(series).second) needs.series.push_back(series);
    }
    return needs;
}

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
// or a device would install somewhere the caller did not mean. True when
// there is one to replace.
bool requireReplaceable(const Destination& destination) {
    struct stat info;
    if (::fstatat(destination.directoryFd.get(), destination.name.c_str(), &info,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw Failure(cli::withErrno("cannot examine the destination " + quote(destination.path)));
    }
    if (S_ISREG(info.st_mode)) return true;
    const char* kind = S_ISDIR(info.st_mode)   ? "a directory"
                       : S_ISLNK(info.st_mode) ? "a symbolic link"
                                               : "not a regular file";
    throw Failure("destination " + quote(destination.path) + " is " + kind +
                  "; only a regular file or nothing is replaced");
}

// Whether `name` in the open directory is `file`, or the file at `path`
// is now (another run may have replaced the keyring since it was read).
bool isFile(const Destination& destination, const std::optional<FileIdentity>& file,
            const std::string& path) {
    struct stat there, now;
    if (!file || ::fstatat(destination.directoryFd.get(), destination.name.c_str(), &there,
                           AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    const FileIdentity identity{there.st_dev, there.st_ino};
    return identity == *file ||
           (::stat(path.c_str(), &now) == 0 && identity == FileIdentity{now.st_dev, now.st_ino});
}

// The keyring and the revocation file in force are replaced only as what
// they are, and read as one first (requireUsable): a package, or a keyring
// whose keys have all expired, put in their place would end every later
// install, its own correction included. Known by device and inode, so a
// link, a hard link or another spelling of the path changes nothing.
void requireKindOfDestination(Kind kind, const Destination& destination, const Keyring& keyring) {
    const auto refuse = [&](const char* what, const char* option, const std::string& path,
                            const char* kindWord) {
        throw Failure("destination " + quote(destination.path) + " is the " + what + " in force (" +
                      option + " " + quote(path) +
                      "); it is replaced only by a release installed with --kind " + kindWord);
    };
    if (kind != Kind::keyring && isFile(destination, keyring.file, keyring.path)) {
        refuse("keyring", "-k", keyring.path, "keyring");
    }
    if (kind != Kind::revocations && !keyring.revocationPath.empty() &&
        isFile(destination, keyring.revocationFile, keyring.revocationPath)) {
        refuse("revocation file", "-r", keyring.revocationPath, "revocations");
    }
}

// How many bytes the private copy holds: what was hashed into it.
std::uint64_t copiedBytes(const cli::TemporaryFileAt& copy) {
    struct stat info;
    if (::fstat(copy.fd(), &info) != 0) {
        throw Failure(cli::withErrno("cannot examine " + copy.shownName()));
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// The package copied into `copy` by the kernel (copy_file_range: a reflink
// where the file system shares blocks, else a copy that never comes up to
// this process). False, with both files back at their start and the copy
// empty, when the kernel cannot copy between them (another file system
// under an older kernel, a file system without it); the caller then copies
// and hashes.
bool copiedByTheKernel(int package, const std::string& packagePath,
                       const cli::TemporaryFileAt& copy) {
    bool first = true;
    for (;;) {
        const ssize_t copied =
            ::copy_file_range(package, nullptr, copy.fd(), nullptr, std::size_t{1} << 30, 0);
        if (copied == 0) return true;
        if (copied > 0) {
            first = false;
            continue;
        }
        if (errno == EINTR) continue;
        if (first && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                      errno == EBADF)) {
            if (::lseek(package, 0, SEEK_SET) != 0 || ::ftruncate(copy.fd(), 0) != 0 ||
                ::lseek(copy.fd(), 0, SEEK_SET) != 0) {
                throw Failure(
                    cli::withErrno("cannot start the copy of " + quote(packagePath) + " again"));
            }
            return false;
        }
        throw Failure(
            cli::withErrno("cannot copy " + quote(packagePath) + " to " + copy.shownName()));
    }
}

// --lock-wait SECONDS: plain digits within the limit, else a command-line
// error.
std::chrono::seconds lockWaitOf(const cli::Options& options) {
    const std::string* given = options.optional("lock-wait");
    if (!given) return defaultLockWait;
    if (const auto wait = lockWaitFrom(*given)) return *wait;
    throw cli::UsageError("--lock-wait takes whole seconds from 0 to " +
                          std::to_string(maxLockWait.count()) + ", not " + quote(*given));
}

}  // namespace

struct PreparedRelease::Parts {
    LockedState state;
    Destination destination;
    cli::TemporaryFileAt copy;
    std::optional<InstalledRelease> next;  // the state to write; absent: it stays
    bool again = false;
};

PreparedRelease::PreparedRelease() = default;
PreparedRelease::PreparedRelease(std::unique_ptr<Parts> prepared) : parts(std::move(prepared)) {}
PreparedRelease::PreparedRelease(PreparedRelease&&) noexcept = default;
PreparedRelease& PreparedRelease::operator=(PreparedRelease&&) noexcept = default;
PreparedRelease::~PreparedRelease() = default;

bool PreparedRelease::again() const {
    return parts && parts->again;
}

PreparedRelease prepareRelease(ReleaseInstall install) {
    const Keyring& keyring = install.keyring;
    const mv::Manifest& manifest = install.release.manifest;
    InstallRequest& request = install.request;
    const mv::Descriptor package = cli::openInItsDirectory(install.packagePath, "package");
    Destination destination = openDestination(request.destinationPath);

    LockedState state(request.statePath, install.lockWait, [&] {
        // No state and no lock: a run refused anyway (a mistyped state
        // path) is refused before the lock file is made.
        request.destinationExists = requireReplaceable(destination);
        requireAllowedWithoutState(request, manifest.naam);
    });
    if (state.isOwnFile(destination.directoryFd.get(), destination.name)) {
        throw Failure("destination " + quote(destination.path) +
                      " is the state file or its lock; give them different names");
    }
    request.destinationExists = requireReplaceable(destination);
    requireKindOfDestination(install.kind, destination, keyring);
    // Under the lock no other run on this state is alive; a copy some run
    // still holds (one on another state) is left alone. Listed once per
    // run: a run that installs many files into one directory does not
    // list it again for each.
    cli::removeStaleTemporariesOnce(destination.directoryFd.get(), ".manifest-install-");
    const auto last = state.read();
    auto next = nextState(last, manifest, request);

    cli::TemporaryFileAt copy(destination.directoryFd.get(), destination.directory,
                              ".manifest-install-");
    const std::string actual =
        install.verifiedInCache && copiedByTheKernel(package.get(), install.packagePath, copy)
            ? manifest.sha256  // hashed as it was fetched (ReleaseInstall::verifiedInCache)
            : cli::sha256OfDescriptor(package.get(), cli::named("package", install.packagePath),
                                      copy.fd(), copy.shownName());
    if (const std::string mismatch =
            packageMismatch(install.release, install.packagePath, actual, copiedBytes(copy),
                            "the envelope " + quote(install.envelopePath));
        !mismatch.empty()) {
        throw Failure(mismatch);
    }
    copy.setMode(install.mode);
    const std::int64_t underLock = cli::now();
    requireUsable(install.kind, copy.path(), keyring, install.packagePath,
                  dependenciesOf(install, last, next), underLock);
    requireStillValid(keyring, install.release, underLock);
    if (install.index) requireIndexStillValid(keyring, *install.index, underLock);
    const bool again = last && last->volg == manifest.volg && last->sha256 == manifest.sha256;
    return PreparedRelease(std::unique_ptr<PreparedRelease::Parts>(new PreparedRelease::Parts{
        std::move(state), std::move(destination), std::move(copy), std::move(next), again}));
}

namespace {

// Syncs each open directory of `directories` once (by device and inode);
// `failed` is called with the index of every item whose directory could
// not be synced.
void syncEachDirectoryOnce(const std::vector<std::pair<int, const std::string*>>& directories,
                           const std::function<void(std::size_t, const Failure&)>& failed) {
    std::map<std::pair<dev_t, ino_t>, std::optional<Failure>> synced;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const auto& [fd, shown] = directories[i];
        if (fd < 0) continue;
        struct stat info;
        std::pair<dev_t, ino_t> key{0, 0};
        if (::fstat(fd, &info) == 0) key = {info.st_dev, info.st_ino};
        auto found = synced.find(key);
        if (found == synced.end() || key == std::pair<dev_t, ino_t>{0, 0}) {
            std::optional<Failure> failure;
            try {
                cli::syncDirectory(fd, *shown);
            } catch (const Failure& caught) {
                failure = caught;
            }
            found = synced.insert_or_assign(key, failure).first;
        }
        if (found->second) failed(i, *found->second);
    }
}

}  // namespace

std::vector<std::optional<Failure>> commitReleases(std::vector<PreparedRelease>& releases) {
    std::vector<std::optional<Failure>> results(releases.size());
    const auto fail = [&](std::size_t i, const Failure& failure) {
        if (!results[i]) results[i] = failure;
    };
    // Each step for all, only for those still going; the step's waits
    // overlap: every write is sent to the disk before the first is waited
    // for.
    const auto each = [&](const std::function<void(PreparedRelease::Parts&)>& step) {
        for (std::size_t i = 0; i < releases.size(); ++i) {
            if (results[i] || !releases[i].parts) continue;
            try {
                step(*releases[i].parts);
            } catch (const Failure& failure) {
                fail(i, failure);
            }
        }
    };
    // The copies durable.
    each([](PreparedRelease::Parts& p) { p.copy.startSync(); });
    each([](PreparedRelease::Parts& p) { p.copy.sync(); });
    // The states, durable and in place, before any copy is.
    std::vector<std::unique_ptr<cli::TemporaryFileAt>> staged(releases.size());
    for (std::size_t i = 0; i < releases.size(); ++i) {
        if (results[i] || !releases[i].parts || !releases[i].parts->next) continue;
        try {
            staged[i] = releases[i].parts->state.stage(*releases[i].parts->next);
            staged[i]->startSync();
        } catch (const Failure& failure) {
            fail(i, failure);
        }
    }
    std::vector<std::pair<int, const std::string*>> stateDirectories(releases.size(),
                                                                     {-1, nullptr});
    for (std::size_t i = 0; i < releases.size(); ++i) {
        if (results[i] || !staged[i]) continue;
        try {
            staged[i]->sync();
            releases[i].parts->state.putInPlace(*staged[i]);
            stateDirectories[i] = {releases[i].parts->state.directoryFd(),
                                   &releases[i].parts->state.directory()};
        } catch (const Failure& failure) {
            fail(i, failure);
        }
    }
    syncEachDirectoryOnce(stateDirectories, fail);
    // Then the copies in place.
    std::vector<std::pair<int, const std::string*>> directories(releases.size(), {-1, nullptr});
    for (std::size_t i = 0; i < releases.size(); ++i) {
        if (results[i] || !releases[i].parts) continue;
        auto& parts = *releases[i].parts;
        try {
            parts.copy.renameTo(parts.destination.name);
            directories[i] = {parts.destination.directoryFd.get(), &parts.destination.directory};
        } catch (const Failure& failure) {
            fail(i, failure);
        }
    }
    syncEachDirectoryOnce(directories, fail);
    return results;
}

bool installRelease(ReleaseInstall install) {
    std::vector<PreparedRelease> one;
    one.push_back(prepareRelease(std::move(install)));
    if (auto failure = commitReleases(one).front()) throw *failure;
    return one.front().again();
}

void judgeRelease(ReleaseInstall install) {
    const Keyring& keyring = install.keyring;
    InstallRequest& request = install.request;
    const Destination destination = openDestination(request.destinationPath);
    request.destinationExists = requireReplaceable(destination);
    requireKindOfDestination(install.kind, destination, keyring);
    const auto last = readStateUnlocked(request.statePath);
    const auto next = nextState(last, install.release.manifest, request);
    const std::int64_t at = cli::now();
    // The package in the cache stands for the copy an install would make:
    // it is the verified release, byte for byte.
    requireUsable(install.kind, install.packagePath, keyring, install.packagePath,
                  dependenciesOf(install, last, next), at);
    requireStillValid(keyring, install.release, at);
    if (install.index) requireIndexStillValid(keyring, *install.index, at);
}

namespace {

int installPackage(const cli::Options& options) {
    const auto& args = options.positionals();
    const std::string& envelopePath = args[0];
    const std::string& packagePath = args[1];
    cli::requireEnvelopeInItsPlace(envelopePath, packagePath,
                                   "manifest-install install ... ENVELOPE PACKAGE DEST");
    const unsigned mode = installedMode(options);
    const Kind kind = kindOption(options);
    InstallRequest request = requestFrom(options);
    const auto indexFiles = indexFilesFrom(options);
    const std::string* revoked = options.optional("revoked");
    const std::chrono::seconds lockWait = lockWaitOf(options);
    const Keyring keyring = loadKeyring(options.required("keyring"), revoked ? *revoked : "");
    const std::int64_t at = cli::now();
    trustedKeys(keyring, at);
    const Admitted admitted = admitRelease(keyring, releaseEnvelopes(envelopePath, keyring),
                                           cli::baseName(packagePath), at);
    const mv::Manifest& manifest = admitted.manifest;
    std::optional<Admitted> index;
    if (indexFiles) {
        index = requireListed(keyring, *indexFiles, at, manifest);
        request.index = acceptedIndexOf(*index);
        request.stillBinds = [&](const AcceptedIndex& recorded) {
            return indexStillBinds(keyring, recorded, {});
        };
    }
    request.destinationPath = args[2];
    request.statePath = options.required("state");
    const bool again = installRelease({keyring, admitted, index ? &*index : nullptr, envelopePath,
                                       packagePath, request, kind, mode, lockWait});
    // The release the state recorded already: written again (which finishes
    // an install a crash cut short), not new.
    cli::print(std::string(again ? "installed again " : "installed ") + manifest.naam + " (volg " +
               std::to_string(manifest.volg) + ", signed by " + signersOf(keyring, admitted) +
               ") as " + quote(request.destinationPath) +
               (again ? ": the release the state already recorded\n" : "\n"));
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
     {"replace-existing", 0, false},
     {"series", 0, true},
     {"rebind-series", 0, true},
     {"mode", 0, true},
     {"kind", 0, true},
     {"lock-wait", 0, true},
     {"index", 0, true},
     {"index-file", 0, true}},
    3,
    "usage: manifest-install install -k KEYRING [-r REVOKED] -s STATE [--first-install\n"
    "         [--replace-existing]] [--series PATTERN | --rebind-series PATTERN]\n"
    "         [--mode MODE] [--kind package|keyring|revocations] [--lock-wait SECONDS]\n"
    "         [--index INDEX_ENVELOPE --index-file INDEX] ENVELOPE PACKAGE DESTINATION\n"
    "Installs PACKAGE as DESTINATION when ENVELOPE and the release's other envelopes\n"
    "beside it (NAME.KEY.envelope, for the keys of KEYRING) are signed by as many keys\n"
    "of KEYRING as it needs (one, or KEYRING's threshold), valid now, not in REVOKED,\n"
    "within their scope, name PACKAGE's file name and have not expired; and the\n"
    "release belongs to the package series STATE binds DESTINATION to, and is newer\n"
    "than the release recorded in STATE (or the same release again). The copy is hashed and made "
    "durable, key\n"
    "and expiry are judged again, STATE is updated durably, and only then is the copy\n"
    "renamed into place with MODE (default 0644). Runs on one STATE wait for each other\n"
    "(a lock on STATE.lock), at most SECONDS (default 120). Without STATE, only\n"
    "--first-install lets the install go ahead, and it replaces an existing DESTINATION\n"
    "only with --replace-existing; it binds DESTINATION to --series PATTERN (naam with\n"
    "* wildcards, e.g. TARQ-OS-tool-*.pkg), which a first install must give.\n"
    "--rebind-series PATTERN binds an installed DESTINATION to another series that holds\n"
    "the release installed. --kind keyring or revocations installs a keyring or\n"
    "revocation list, only one this program can use; the keyring and the revocation\n"
    "file in force are replaced only so. -k, -r and -s are also --keyring, --revoked\n"
    "and --state.\n"
    "With --index, PACKAGE must also be listed with its naam, sha256 and volg in INDEX,\n"
    "a release index whose envelope INDEX_ENVELOPE a trusted key signed, still valid,\n"
    "and not older than the index STATE accepted last; once STATE accepted an index,\n"
    "every install needs one. A key whose scope is the index alone counts for it only\n"
    "beside release keys' envelopes of the same index, expired ones included.\n",
    installPackage};

}  // namespace installer
