#include "sign/keyring_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/keyring.hpp"
#include "cli/listing.hpp"
#include "cli/opening.hpp"
#include "cli/release_index.hpp"
#include "cli/series.hpp"
#include "cli/stranding.hpp"
#include "core/envelope.hpp"
#include "core/file.hpp"
#include "core/manifest.hpp"
#include "core/verify.hpp"

namespace sign {
namespace {

using cli::Failure;
using cli::quote;
using installer::Keyring;
using installer::KeyringSource;

// A release in --out-dir that the series signed: its naam, volg, the keys
// whose envelopes of it (under its own name, for its bytes) stand there,
// and what its package reads as.
struct PublishedRelease {
    std::string naam;
    std::string path;
    std::int64_t volg = 0;
    std::set<std::string> signers;
    std::set<std::pair<std::string, std::int64_t>> signatures;  // each key and its volg
    std::optional<Keyring> keyring;  // it reads as a keyring holding a key
    bool index = false;
};

// The package as a keyring holding a key, or absent.
std::optional<Keyring> asKeyring(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > static_cast<off_t>(installer::maxKeyringBytes)) {
        return std::nullopt;  // never a keyring, nor a revocation list
    }
    try {
        Keyring keyring = installer::loadKeyring(KeyringSource(path), KeyringSource(""));
        if (!keyring.keys.empty()) return keyring;
    } catch (const Failure&) {
        // not a keyring
    }
    return std::nullopt;
}

// Whether `keyring` lists one of `keys`.
bool listsAnyOf(const Keyring& keyring, const std::set<std::string>& keys) {
    return std::any_of(keyring.keys.begin(), keyring.keys.end(),
                       [&](const installer::TrustedKey& key) { return keys.contains(key.text); });
}

// What --out-dir publishes: each package (at most a keyring's size) with an
// envelope of the series' keys for its own name and bytes.
std::vector<PublishedRelease> publishedIn(int directoryFd, const std::string& directory,
                                          const std::vector<std::string>& seriesKeys) {
    std::vector<PublishedRelease> published;
    const std::vector<std::string_view> keyViews(seriesKeys.begin(), seriesKeys.end());
    for (const auto& name : cli::entriesIn(directoryFd, directory)) {
        if (!cli::namedLikeAPackage(name) || name.ends_with(cli::envelopeSuffix)) continue;
        struct stat info;
        if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) ||
            info.st_size > static_cast<off_t>(installer::maxKeyringBytes)) {
            continue;
        }
        PublishedRelease release{name, cli::pathIn(directory, name), 0, {}, {}, std::nullopt,
                                 false};
        std::string text;
        try {
            text =
                cli::readWhole(cli::openInDirectory(directoryFd, directory, name, "package").get(),
                               installer::maxKeyringBytes, quote(release.path));
        } catch (const Failure&) {
            continue;
        }
        const std::string sha256 = cli::sha256OfText(text);
        std::vector<std::string> envelopeNames = {cli::firstEnvelopeName(name)};
        for (const auto& key : seriesKeys) envelopeNames.push_back(cli::keyEnvelopeName(name, key));
        for (const auto& envelopeName : envelopeNames) {
            std::optional<std::string> bytes;
            try {
                const mv::Descriptor fd =
                    cli::openInDirectory(directoryFd, directory, envelopeName, "envelope");
                bytes = mv::readBounded(fd.get(), mv::maxEnvelopeBytes);
            } catch (const Failure&) {
                continue;
            }
            if (!bytes) continue;
            const auto verified = mv::verifyEnvelopeUnderAny(keyViews, *bytes);
            if (!verified || verified->manifest.naam != name ||
                verified->manifest.sha256 != sha256) {
                continue;
            }
            release.signers.insert(seriesKeys[verified->keyIndex]);
            release.signatures.insert({seriesKeys[verified->keyIndex], verified->manifest.volg});
            release.volg = std::max(release.volg, verified->manifest.volg);
        }
        if (release.signers.empty()) continue;
        release.index =
            text.starts_with(cli::indexHeader) || text.starts_with(cli::indexHeaderVersion1);
        if (!release.index) {
            release.keyring = asKeyring(release.path);
            if (release.keyring && !listsAnyOf(*release.keyring, release.signers)) {
                release.keyring.reset();  // a revocation list: it vouches for no signer
            }
        }
        published.push_back(std::move(release));
    }
    return published;
}

// Whether the files at `a` and `b` hold the same bytes (the package given
// may be the one published, or a copy of it).
bool asSameFile(const std::string& a, const std::string& b) {
    try {
        return cli::readFile(a, installer::maxKeyringBytes, "package") ==
               cli::readFile(b, installer::maxKeyringBytes, "package");
    } catch (const Failure&) {
        return false;
    }
}

// The published release of the highest volg that `take` accepts.
template <typename Take>
const PublishedRelease* newest(const std::vector<PublishedRelease>& published, Take take) {
    const PublishedRelease* found = nullptr;
    for (const auto& release : published) {
        if (take(release) && (!found || release.volg > found->volg)) found = &release;
    }
    return found;
}

// Why machines holding `keyring` could not admit a release `naam` signed
// by `signers`, or "".
std::string notAdmitted(const Keyring& keyring, const std::string& naam,
                        const std::set<std::string>& signers, std::int64_t now) {
    const installer::Threshold needed = keyring.thresholdFor(naam);
    std::size_t count = 0;
    for (const auto& key : keyring.keys) {
        if (signers.contains(key.text) &&
            keyring.standingOf(key, now) == installer::Standing::trusted &&
            keyring.mayCover(key, naam)) {
            ++count;
        }
    }
    if (count >= needed.keys) return "";
    return "machines holding the keyring now published, " + quote(keyring.path) +
           ", could not admit it: it would be signed by " + std::to_string(count) +
           (count == 1 ? " key" : " keys") + " that keyring trusts now for " + quote(naam) +
           " and needs " + std::to_string(needed.keys) +
           " (sign it with the keys that keyring trusts, old and new together during a "
           "rotation)";
}

// What the machines following this publisher depend on, besides the
// release's own successor: the index, and the series of the keyring
// releases (the package's, and the published keyring's).
installer::Dependencies dependenciesOf(const std::string& naam, const PublishedRelease* index,
                                       const PublishedRelease* keyring) {
    installer::Dependencies needs;
    needs.successor = naam;
    if (index) needs.indexes.push_back(index->naam);
    std::vector<std::string> naams = {naam};
    if (keyring) naams.push_back(keyring->naam);
    for (const auto& of : naams) {
        const std::string series = installer::suggestedSeries(of);
        if (!series.empty() &&
            std::find(needs.series.begin(), needs.series.end(), series) == needs.series.end()) {
            needs.series.push_back(series);
        }
    }
    return needs;
}

// Why the package `package` would strand a machine, or "".
std::string strandingOf(const PackageToSign& package, std::set<std::string> signers,
                        std::int64_t volg, const std::vector<PublishedRelease>& published,
                        std::int64_t now) {
    // Another key's envelope of the same release stays beside this run's.
    for (const auto& release : published) {
        if (release.naam != package.naam || !asSameFile(release.path, package.path)) continue;
        for (const auto& [key, signedVolg] : release.signatures) {
            if (signedVolg == volg) signers.insert(key);
        }
    }
    const PublishedRelease* index =
        newest(published, [](const PublishedRelease& r) { return r.index; });
    const PublishedRelease* current = newest(published, [&](const PublishedRelease& r) {
        return r.keyring.has_value() && r.naam != package.naam;
    });
    const std::optional<Keyring> asItself = asKeyring(package.path);
    const bool keyringRelease = asItself && listsAnyOf(*asItself, signers);
    std::optional<Keyring> next;
    std::string what;
    if (keyringRelease) {
        next = asItself;
        what = "reads as a keyring release (a keyring that lists a key signing it)";
    } else if (current) {
        try {
            next =
                installer::loadKeyring(KeyringSource(current->path), KeyringSource(package.path));
        } catch (const Failure&) {
            return "";  // neither a keyring nor a revocation list
        }
        if (next->revoked.empty()) return "";
        what = "reads as a revocation list of the keyring now published, " + quote(current->path);
    } else {
        return "";
    }
    const std::string shown = quote(package.path) + " " + what + ", and ";
    if (current) {
        if (std::string problem = notAdmitted(*current->keyring, package.naam, signers, now);
            !problem.empty()) {
            return shown + problem;
        }
    }
    if (std::none_of(next->keys.begin(), next->keys.end(), [&](const installer::TrustedKey& key) {
            return next->standingOf(key, now) == installer::Standing::trusted;
        })) {
        return shown + "the keyring it leaves holds no key valid now";
    }
    const auto needs = dependenciesOf(package.naam, index, keyringRelease ? nullptr : current);
    if (std::string problem = installer::strandingProblem(*next, needs, now); !problem.empty()) {
        return shown + "the keyring it leaves: " + problem;
    }
    return "";
}

}  // namespace

void requireNoStranding(const cli::Options& options, const std::vector<PackageToSign>& packages,
                        const std::vector<std::string>& signingKeys, std::int64_t volg,
                        const std::vector<std::string>& seriesKeys, int outDir,
                        const std::string& directory, std::int64_t now) {
    // Only a package that reads as a keyring may be either: a revocation
    // list of keys reads as one too.
    if (std::none_of(packages.begin(), packages.end(),
                     [](const PackageToSign& package) { return asKeyring(package.path); })) {
        return;
    }
    std::vector<std::string> known = seriesKeys;
    known.insert(known.end(), signingKeys.begin(), signingKeys.end());
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    const auto published =
        outDir < 0 ? std::vector<PublishedRelease>() : publishedIn(outDir, directory, known);
    const std::set<std::string> signers(signingKeys.begin(), signingKeys.end());
    for (const auto& package : packages) {
        const std::string problem = strandingOf(package, signers, volg, published, now);
        if (problem.empty()) continue;
        if (!options.has(allowStrandingOption.name)) {
            throw Failure(problem +
                          "; not signed (--allow-stranding signs it anyway, and a machine that "
                          "takes it may then need its keyring mended by hand)");
        }
        cli::reportProblem("manifest-sign", "--allow-stranding: signing it anyway: " + problem);
    }
}

}  // namespace sign
