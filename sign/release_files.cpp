#include "sign/release_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "cli/batch_writer.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/listing.hpp"
#include "cli/opening.hpp"
#include "core/envelope.hpp"
#include "core/file.hpp"
#include "core/verify.hpp"
#include "sign/keysource.hpp"
#include "sign/registry.hpp"

namespace sign {
namespace {

using cli::Failure;
using cli::quote;

// The bytes of the regular file `name` of the open directory, opened
// without following a link or waiting; absent when it is not there or not
// a regular file.
std::optional<std::string> bytesIn(int directoryFd, const std::string& name) {
    const mv::Descriptor fd(
        ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return mv::readBounded(fd.get(), mv::maxEnvelopeBytes);
}

// The manifest an envelope's payload carries, its signature unchecked.
std::optional<mv::Manifest> manifestOf(const std::string& bytes) {
    const auto parts = mv::splitEnvelope(bytes);
    if (!parts) return std::nullopt;
    return mv::readManifest(parts->payload);
}

// The manifest the envelope file `name` of the open directory carries,
// its signature unchecked: where it matters, the caller judges it.
std::optional<mv::Manifest> manifestIn(int directoryFd, const std::string& name) {
    const auto bytes = bytesIn(directoryFd, name);
    return bytes ? manifestOf(*bytes) : std::nullopt;
}

// Which of `keys` NAME.envelope belongs to: the key whose own envelope of
// `release` it holds; none (keys.size()) when it holds `release` signed by
// one of `others`; else the first key, for a file that is absent or holds
// another release. An envelope of `release` that none of them signed is
// refused: kept, it would stand under the release's first name and verify
// under no key, and consumers that read it would refuse the release.
std::size_t firstEnvelopeOwner(int directoryFd, const std::string& directory,
                               const mv::Manifest& release, const std::vector<std::string>& keys,
                               const OtherKeys& others) {
    const std::string name = cli::firstEnvelopeName(release.naam);
    const auto bytes = bytesIn(directoryFd, name);
    const auto held = bytes ? manifestOf(*bytes) : std::nullopt;
    if (!held || !cli::sameRelease(*held, release)) return 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (mv::verifyEnvelope(keys[i], *bytes)) return i;
    }
    for (const auto& key : others.keys) {
        if (mv::verifyEnvelope(key, *bytes)) return keys.size();
    }
    // A key of another series that signed on this machine is named by its
    // record (sign/registry.hpp): its envelope is that key's, not forged.
    for (const auto& key : recordedKeys()) {
        if (mv::verifyEnvelope(key, *bytes)) return keys.size();
    }
    const std::string shown = quote(cli::pathIn(directory, name));
    throw Failure("the envelope " + shown + " carries " + release.naam + " under volg " +
                  std::to_string(release.volg) +
                  " but is signed by none of the run's keys, no key " + others.whose +
                  " and no key that signed on this machine: a forged or damaged envelope, which "
                  "consumers would refuse; nothing was signed. Remove it (rm " +
                  shown + ") and run again");
}

struct Placement {
    std::vector<std::string> targets;  // the file of each key, in the order of the keys
    std::vector<std::string> stale;    // envelopes of another release, to remove after the writes
};

// Where the envelopes of `release` made by `keys` go in the open directory,
// whose envelope files of that release are `existing`.
Placement placeEnvelopes(int directoryFd, const std::string& directory,
                         const std::vector<std::string>& existing, const mv::Manifest& release,
                         const std::vector<std::string>& keys, const OtherKeys& others) {
    Placement placement;
    const std::size_t owner = firstEnvelopeOwner(directoryFd, directory, release, keys, others);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        placement.targets.push_back(i == owner ? cli::firstEnvelopeName(release.naam)
                                               : cli::keyEnvelopeName(release.naam, keys[i]));
    }
    for (const auto& file : existing) {
        const bool target = std::find(placement.targets.begin(), placement.targets.end(), file) !=
                            placement.targets.end();
        if (target || file == cli::firstEnvelopeName(release.naam)) continue;
        const auto held = manifestIn(directoryFd, file);
        if (held && !cli::sameRelease(*held, release)) placement.stale.push_back(file);
    }
    return placement;
}

}  // namespace

void requirePlaceable(int directoryFd, const std::string& directory, const std::string& name,
                      const std::vector<std::string>& keys, const std::vector<Input>& inputs) {
    const auto check = [&](const std::string& file) {
        requireReplaceableIn(directoryFd, file, cli::pathIn(directory, file), inputs);
    };
    check(cli::firstEnvelopeName(name));
    for (const auto& key : keys) check(cli::keyEnvelopeName(name, key));
}

std::map<std::string, std::vector<std::string>> envelopesByRelease(
    const std::set<std::string>& files, const std::string& except) {
    std::map<std::string, std::vector<std::string>> byRelease;
    for (const auto& file : files) {
        const auto parts = cli::envelopeNameParts(file);
        if (parts && parts->release != except) byRelease[parts->release].push_back(file);
    }
    return byRelease;
}

SignedRelease signedRelease(int directoryFd, const std::string& directory, const std::string& name,
                            const std::vector<std::string>& names,
                            const std::vector<std::string>& keys, const std::string& whose) {
    const std::vector<std::string_view> keyViews(keys.begin(), keys.end());
    std::optional<SignedRelease> release;
    for (const auto& file : names) {
        const std::string shown = "envelope " + quote(cli::pathIn(directory, file));
        const auto fd = cli::openInDirectory(directoryFd, directory, file, "envelope");
        const auto bytes = mv::readBounded(fd.get(), mv::maxEnvelopeBytes);
        if (!bytes) throw Failure(cli::withErrno("cannot read the " + shown));
        const auto verified = mv::verifyEnvelopeUnderAny(keyViews, *bytes);
        if (!verified) continue;
        const mv::Manifest& manifest = verified->manifest;
        if (manifest.naam != name) {
            throw Failure(shown + " is for " + quote(manifest.naam) + ", not for " + quote(name));
        }
        if (release && !cli::sameRelease(release->manifest, manifest)) {
            throw Failure(shown + " says sha256 " + manifest.sha256 + " under volg " +
                          std::to_string(manifest.volg) + ", but " +
                          quote(cli::pathIn(directory, release->latestEnvelope)) + " says sha256 " +
                          release->manifest.sha256 + " under volg " +
                          std::to_string(release->manifest.volg) +
                          ": the envelopes of one release must agree; sign it again");
        }
        if (!release || manifest.geldig_tot > release->manifest.geldig_tot) {
            // Verified above: the payload is the signed one.
            release = SignedRelease{manifest, mv::splitEnvelope(*bytes)->payload, file};
        }
    }
    if (!release) {
        throw Failure("envelope " + quote(cli::pathIn(directory, names.front())) +
                      " is not verified by any key " + whose +
                      (names.size() > 1 ? ", nor is any other envelope of " + quote(name) : ""));
    }
    return *release;
}

void requireKnownEnvelopes(int directoryFd, const std::string& directory,
                           const std::vector<mv::Manifest>& releases,
                           const std::vector<std::string>& keys, const OtherKeys& others) {
    for (const auto& release : releases) {
        firstEnvelopeOwner(directoryFd, directory, release, keys, others);
    }
}

void writeEnvelopes(const cli::Options& options, int directoryFd, const std::string& directory,
                    const std::vector<mv::Manifest>& releases, const std::vector<std::string>& keys,
                    const OtherKeys& others,
                    const std::vector<std::vector<std::string>>& envelopes) {
    const auto byRelease = envelopesByRelease(cli::entriesIn(directoryFd, directory));
    std::vector<cli::NamedContent> files;
    std::vector<std::string> stale;
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const auto found = byRelease.find(releases[i].naam);
        const Placement placement =
            placeEnvelopes(directoryFd, directory,
                           found == byRelease.end() ? std::vector<std::string>{} : found->second,
                           releases[i], keys, others);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            files.push_back({placement.targets[k], envelopes[k][i]});
        }
        stale.insert(stale.end(), placement.stale.begin(), placement.stale.end());
    }
    cli::replaceFilesInDirectory(directoryFd, directory, files);
    // Only once the new envelopes are in place: a crash in between leaves
    // envelopes that disagree, which consumers refuse and a second run mends.
    for (const auto& name : stale) {
        if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw Failure(cli::withErrno("cannot remove the envelope " +
                                         quote(cli::pathIn(directory, name)) +
                                         " of an earlier release"));
        }
    }
    if (!stale.empty()) cli::syncDirectory(directoryFd, directory);
    for (std::size_t i = 0; i < releases.size(); ++i) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            reportSigned(options, releases[i].naam, releases[i].volg, keys[k],
                         cli::pathIn(directory, files[i * keys.size() + k].name));
        }
    }
}

}  // namespace sign
