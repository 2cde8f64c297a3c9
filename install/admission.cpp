#include "install/admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "cli/clock.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "cli/times.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

std::string shownEnvelope(const std::string& path) {
    return "envelope " + quote(path);
}

// geldig_tot is the last instant a manifest is not valid at: at geldig_tot
// itself it has expired.
std::string expiryProblem(std::int64_t geldigTot, std::int64_t at) {
    if (geldigTot > at) return "";
    return "expired at " + cli::utcText(geldigTot) + " (geldig_tot " + std::to_string(geldigTot) +
           ")";
}

// Why an envelope does not count, as a message names it ("envelope 'PATH'
// is ..."), and whether only its geldig_tot has come.
struct NotCounted {
    std::string refusal;
    bool expired = false;
};

// One envelope judged alone: its manifest and key when it counts, else
// why not.
struct Judged {
    std::optional<mv::Manifest> manifest;
    const TrustedKey* key = nullptr;
    NotCounted why;
};

// Every key of the keyring, trusted now or not, so that a signature by a
// key it no longer trusts is named as such rather than called a forgery.
Judged judge(const Keyring& keyring, const EnvelopeFile& envelope, const std::string& packageName,
             std::int64_t at) {
    if (!envelope.unreadable.empty()) return {std::nullopt, nullptr, {envelope.unreadable}};
    const std::string shown = shownEnvelope(envelope.path) + " ";
    std::vector<std::string_view> texts;
    for (const auto& key : keyring.keys) texts.push_back(key.text);
    mv::Refusal why = mv::Refusal::none;
    auto verified = mv::verifyEnvelopeUnderAny(texts, envelope.bytes, &why);
    if (!verified) {
        if (why == mv::Refusal::signature) {
            return {std::nullopt,
                    nullptr,
                    {shown + "is not signed by any key the keyring " + quote(keyring.path) +
                     " trusts now"}};
        }
        return {std::nullopt,
                nullptr,
                {shown + "is refused at the " + std::string(mv::refusalName(why)) +
                 " stage: " + std::string(mv::refusalText(why))}};
    }
    const TrustedKey& key = keyring.keys[verified->keyIndex];
    const mv::Manifest& manifest = verified->manifest;
    std::string refusal;
    if (keyring.standingOf(key, at) != Standing::trusted) {
        refusal =
            "is signed by " + keyring.nameOf(key) + ", which " + keyring.whyNotTrusted(key, at);
    } else if (manifest.naam != packageName) {
        refusal = "is for " + quote(manifest.naam) + ", not for the package " + quote(packageName) +
                  " (naam must be the package's file name)";
    } else if (!keyring.mayCover(key, manifest.naam)) {
        refusal = "is signed by " + keyring.nameOf(key) + ", whose scope " + quote(key.scope) +
                  " (keyring " + quote(keyring.path) + " line " + std::to_string(key.line) +
                  ") does not cover " + quote(manifest.naam);
    } else if (const std::string broken = mv::grootteProblem(manifest); !broken.empty()) {
        // The verifier ignores keys beyond its five; a consumer bounds
        // downloads and checks sizes by this one, so it must be a size.
        refusal = "is refused: " + broken + "; the publisher must sign it again";
    } else if (const std::string expired = expiryProblem(manifest.geldig_tot, at);
               !expired.empty()) {
        // Kept: an index's release key vouches for it even once expired.
        return {std::move(verified->manifest), &key, {shown + expired, true}};
    }
    if (!refusal.empty()) return {std::nullopt, &key, {shown + refusal}};
    return {std::move(verified->manifest), &key, {}};
}

std::string releaseText(const mv::Manifest& manifest) {
    return "sha256 " + manifest.sha256 + " under volg " + std::to_string(manifest.volg) +
           (manifest.grootte ? ", grootte " + std::to_string(*manifest.grootte) : "");
}

// "2 keys (threshold 'P', keyring 'K' line N)", or "1 key".
std::string neededText(const Keyring& keyring, const Threshold& needed) {
    std::string text = std::to_string(needed.keys) + (needed.keys == 1 ? " key" : " keys");
    if (needed.pattern.empty()) return text;
    return text + " (threshold for " + quote(needed.pattern) + ", keyring " + quote(keyring.path) +
           " line " + std::to_string(needed.line) + ")";
}

// "no trusted key", "1 trusted key ('A')", "2 trusted keys ('A' and 'B')".
std::string countedText(const Keyring& keyring, const Admitted& release) {
    const std::size_t count = release.signatures.size();
    if (count == 0) return "no trusted key";
    return std::to_string(count) + (count == 1 ? " trusted key (" : " trusted keys (") +
           signersOf(keyring, release) + ")";
}

// The refusal of a release that has fewer keys than it needs: Expired when
// every envelope that does not count has only expired. One envelope alone,
// with no threshold, keeps its own reason.
[[noreturn]] void refuseShort(const Keyring& keyring, const Admitted& release,
                              const std::string& packageName,
                              const std::vector<NotCounted>& notCounted, const std::string& when) {
    const bool expired =
        !notCounted.empty() && std::all_of(notCounted.begin(), notCounted.end(),
                                           [](const NotCounted& one) { return one.expired; });
    std::string text;
    if (release.signatures.empty() && notCounted.size() == 1 && release.needed.keys == 1) {
        text = notCounted[0].refusal + when;
    } else {
        text = quote(packageName) + " is signed by " + countedText(keyring, release) +
               " and needs " + neededText(keyring, release.needed) + when;
        for (std::size_t i = 0; i < notCounted.size(); ++i) {
            text += (i == 0 ? "; not counted: " : "; ") + notCounted[i].refusal;
        }
    }
    if (expired) throw Expired(text);
    throw Failure(cli::reason::untrusted, text);
}

// The last instant before which `needed` of the signatures are unexpired:
// the needed-th latest geldig_tot.
std::int64_t releaseExpiry(std::vector<Signature> signatures, std::size_t needed) {
    std::sort(signatures.begin(), signatures.end(),
              [](const Signature& a, const Signature& b) { return a.geldig_tot > b.geldig_tot; });
    return signatures[needed - 1].geldig_tot;
}

void sortByKeyring(std::vector<Signature>& signatures) {
    std::sort(signatures.begin(), signatures.end(), [](const Signature& a, const Signature& b) {
        return std::less<const TrustedKey*>()(a.key, b.key);
    });
}

bool hasKey(const std::vector<Signature>& signatures, const TrustedKey* key) {
    return std::any_of(signatures.begin(), signatures.end(),
                       [&](const Signature& s) { return s.key == key; });
}

// The rule of admitIndex, once each envelope's key is known: `valid` holds
// the envelopes that count but for the index-key rule, `vouching` the
// release keys' envelopes of the same release, expired ones included.
// Refuses (naming `when`) an index whose release keys are too few, or
// whose valid envelopes are.
Admitted countIndex(const Keyring& keyring, Admitted index, const std::vector<Signature>& valid,
                    const std::vector<Signature>& vouching, std::vector<NotCounted> notCounted,
                    const std::string& when) {
    const std::string& naam = index.manifest.naam;
    index.isIndex = true;
    index.vouchers.clear();
    index.signatures.clear();
    for (const auto& voucher : vouching) {
        if (!keyring.isIndexKey(*voucher.key, naam) && !hasKey(index.vouchers, voucher.key)) {
            index.vouchers.push_back(voucher);
        }
    }
    sortByKeyring(index.vouchers);
    if (index.vouchers.size() < index.needed.keys) {
        std::string text = "the index " + quote(naam) + " (sha256 " + index.manifest.sha256 +
                           ", volg " + std::to_string(index.manifest.volg) + ") is signed by " +
                           std::to_string(index.vouchers.size()) + " release " +
                           (index.vouchers.size() == 1 ? "key" : "keys") + " and needs " +
                           neededText(keyring, index.needed) + when;
        // The online key's rule is named only where an online key signed.
        if (std::any_of(valid.begin(), valid.end(), [&](const Signature& signature) {
                return keyring.isIndexKey(*signature.key, naam);
            })) {
            text +=
                ": a key whose scope is the index alone (an online key) only signs again an "
                "index that release keys signed, so this one was not published by the "
                "publisher's release keys; fetch a current index, or ask the publisher";
        }
        for (const auto& signature : valid) {
            if (keyring.isIndexKey(*signature.key, naam)) {
                notCounted.push_back({shownEnvelope(signature.envelopePath) + " is signed by " +
                                      keyring.nameOf(*signature.key) +
                                      ", an index key, which counts only beside a release "
                                      "key's envelope of the same index"});
            }
        }
        for (std::size_t i = 0; i < notCounted.size(); ++i) {
            text += (i == 0 ? "; not counted: " : "; ") + notCounted[i].refusal;
        }
        throw Failure(cli::reason::untrusted, text);
    }
    for (const auto& signature : valid) {
        if (!hasKey(index.signatures, signature.key)) index.signatures.push_back(signature);
    }
    if (index.signatures.size() < index.needed.keys) {
        refuseShort(keyring, index, naam, notCounted, when);
    }
    sortByKeyring(index.signatures);
    index.manifest.geldig_tot = releaseExpiry(index.signatures, index.needed.keys);
    return index;
}

}  // namespace

std::vector<const TrustedKey*> trustedKeys(const Keyring& keyring, std::int64_t at) {
    std::vector<const TrustedKey*> trusted;
    for (const auto& key : keyring.keys) {
        if (keyring.standingOf(key, at) == Standing::trusted) trusted.push_back(&key);
    }
    if (keyring.keys.empty()) {
        throw Failure(cli::reason::untrusted, "keyring " + quote(keyring.path) + " holds no keys");
    }
    if (trusted.empty()) {
        throw Failure(cli::reason::untrusted,
                      "keyring " + quote(keyring.path) +
                          " holds no key valid now: each is revoked, expired or not yet valid");
    }
    return trusted;
}

void requireNothingStranded(const Keyring& keyring, const Dependencies& needs, std::int64_t at) {
    if (const std::string problem = strandingProblem(keyring, needs, at); !problem.empty()) {
        throw Failure(problem);
    }
}

Admitted admitRelease(const Keyring& keyring, const std::vector<EnvelopeFile>& envelopes,
                      const std::string& packageName, std::int64_t at) {
    Admitted release;
    release.needed = keyring.thresholdFor(packageName);
    std::vector<NotCounted> notCounted;
    std::string firstCounted;
    for (const auto& envelope : envelopes) {
        Judged judged = judge(keyring, envelope, packageName, at);
        if (!judged.manifest || judged.why.expired) {
            notCounted.push_back(judged.why);
            continue;
        }
        if (release.signatures.empty()) {
            release.manifest = *judged.manifest;
            firstCounted = envelope.path;
        } else if (!cli::sameRelease(release.manifest, *judged.manifest)) {
            throw Failure(cli::reason::untrusted,
                          shownEnvelope(envelope.path) + " says " + releaseText(*judged.manifest) +
                              ", but " + shownEnvelope(firstCounted) + " says " +
                              releaseText(release.manifest) + " for " + quote(packageName) +
                              ": the envelopes of one release must carry the same naam, sha256 "
                              "and volg, and the same grootte where both give one");
        }
        const bool counted = std::any_of(release.signatures.begin(), release.signatures.end(),
                                         [&](const Signature& s) { return s.key == judged.key; });
        if (counted) {
            notCounted.push_back({shownEnvelope(envelope.path) + " is signed by " +
                                  keyring.nameOf(*judged.key) + " again; a key counts once"});
            continue;
        }
        release.signatures.push_back(
            {judged.key, envelope.path, judged.manifest->geldig_tot, judged.key->text});
    }
    if (release.signatures.size() < release.needed.keys) {
        refuseShort(keyring, release, packageName, notCounted, "");
    }
    sortByKeyring(release.signatures);
    release.manifest.geldig_tot = releaseExpiry(release.signatures, release.needed.keys);
    return release;
}

Admitted admitIndex(const Keyring& keyring, const std::vector<EnvelopeFile>& envelopes,
                    const std::string& indexNaam, std::int64_t at) {
    std::vector<NotCounted> notCounted;
    // Every envelope whose key is trusted and whose manifest is sound, with
    // its manifest, grouped by the release it carries (naam, sha256, volg).
    struct Found {
        Signature signature;
        mv::Manifest manifest;
        NotCounted why;
    };
    struct Group {
        std::vector<Found> found;
        bool unexpired = false;
    };
    std::vector<Group> groups;
    for (const auto& envelope : envelopes) {
        Judged judged = judge(keyring, envelope, indexNaam, at);
        if (!judged.manifest) {
            notCounted.push_back(judged.why);
            continue;
        }
        Found one{{judged.key, envelope.path, judged.manifest->geldig_tot, judged.key->text},
                  std::move(*judged.manifest),
                  judged.why};
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return cli::sameRelease(g.found.front().manifest, one.manifest);
        });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{});
        group->unexpired = group->unexpired || !one.why.expired;
        group->found.push_back(std::move(one));
    }
    // Two releases under one volg, each with an envelope still valid, are
    // refused: the publisher signed two indexes as one, or a key is stolen.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        for (std::size_t j = i + 1; j < groups.size(); ++j) {
            const Found& a = groups[i].found.front();
            const Found& b = groups[j].found.front();
            if (!groups[i].unexpired || !groups[j].unexpired ||
                a.manifest.volg != b.manifest.volg) {
                continue;
            }
            const auto firstValid = [](const Group& g) -> const Found& {
                return *std::find_if(g.found.begin(), g.found.end(),
                                     [](const Found& f) { return !f.why.expired; });
            };
            const Found& first = firstValid(groups[i]);
            const Found& second = firstValid(groups[j]);
            throw Failure(cli::reason::untrusted,
                          shownEnvelope(second.signature.envelopePath) + " says " +
                              releaseText(second.manifest) + ", but " +
                              shownEnvelope(first.signature.envelopePath) + " says " +
                              releaseText(first.manifest) + " for " + quote(indexNaam) +
                              ": the envelopes of one release must carry the same naam, sha256 "
                              "and volg");
        }
    }
    if (std::none_of(groups.begin(), groups.end(), [](const Group& g) { return g.unexpired; })) {
        Admitted none;
        none.needed = keyring.thresholdFor(indexNaam);
        for (const auto& group : groups) {
            for (const auto& one : group.found) notCounted.push_back(one.why);
        }
        refuseShort(keyring, none, indexNaam, notCounted, "");
    }
    // The newest release admitted by the rule of countIndex is the index;
    // newer ones that it does not admit are passed over, and the refusal,
    // when none is admitted, is the newest's. This gives nobody a power he
    // did not have. The release taken is admitted on its own envelopes
    // alone, exactly as if the mirror served only those, which a mirror
    // could always do by withholding the others: a mirror gains nothing. A
    // release passed over could admit nothing by itself (a publish not
    // finished, one key's envelope copied before the others', yesterday's
    // index-key envelope, or fewer keys than the threshold), so ignoring it
    // grants nothing; its envelopes could only ever refuse, and a thief of
    // one key of K, or of an index key, no longer stops every machine with
    // an envelope of a higher volg (under a volg that is served, above, he
    // still can: that is the sign of a theft). An index older than the
    // machine accepted is still refused by the state's record of the index.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return a.found.front().manifest.volg > b.found.front().manifest.volg;
    });
    std::exception_ptr newest;  // the newest release's refusal: Expired kept as such
    for (const auto& group : groups) {
        if (!group.unexpired) continue;
        Admitted index;
        index.needed = keyring.thresholdFor(indexNaam);
        index.manifest = group.found.front().manifest;
        std::vector<NotCounted> why = notCounted;
        std::vector<Signature> valid;
        std::vector<Signature> vouching;
        for (const auto& one : group.found) {
            vouching.push_back(one.signature);
            if (one.why.expired) {
                why.push_back(one.why);
            } else if (hasKey(valid, one.signature.key)) {
                why.push_back({shownEnvelope(one.signature.envelopePath) + " is signed by " +
                               keyring.nameOf(*one.signature.key) + " again; a key counts once"});
            } else {
                valid.push_back(one.signature);
            }
        }
        for (const auto& other : groups) {
            if (&other == &group) continue;
            for (const auto& one : other.found) {
                why.push_back({shownEnvelope(one.signature.envelopePath) + " carries " +
                               releaseText(one.manifest) + ", another release" +
                               (one.why.expired ? ", and has expired" : "")});
            }
        }
        try {
            return countIndex(keyring, std::move(index), valid, vouching, std::move(why), "");
        } catch (const Failure&) {
            if (!newest) newest = std::current_exception();
        }
    }
    std::rethrow_exception(newest);
}

Admitted readmitIndex(const Keyring& keyring, const Admitted& index, std::int64_t at,
                      const std::string& when) {
    const std::string& naam = index.manifest.naam;
    std::vector<NotCounted> notCounted;
    // The key of `keyring` that `signature` was made by, when it still may
    // sign the index; else why not.
    // `quiet`: the key is named already, as one that counted.
    const auto rebound = [&](const Signature& signature, bool quiet) -> std::optional<Signature> {
        const std::string shown = shownEnvelope(signature.envelopePath) + " ";
        std::string why =
            shown + "is signed by a key the keyring " + quote(keyring.path) + " no longer holds";
        for (const auto& key : keyring.keys) {
            if (key.text != signature.keyText) continue;
            if (keyring.standingOf(key, at) != Standing::trusted) {
                why = shown + "is signed by " + keyring.nameOf(key) + ", which " +
                      keyring.whyNotTrusted(key, at);
            } else if (!keyring.mayCover(key, naam)) {
                why = shown + "is signed by " + keyring.nameOf(key) + ", whose scope " +
                      quote(key.scope) + " (keyring " + quote(keyring.path) + " line " +
                      std::to_string(key.line) + ") does not cover " + quote(naam);
            } else {
                return Signature{&key, signature.envelopePath, signature.geldig_tot, key.text};
            }
            break;
        }
        if (!quiet) notCounted.push_back({why});
        return std::nullopt;
    };
    std::vector<Signature> valid;
    for (const auto& signature : index.signatures) {
        auto key = rebound(signature, false);
        if (!key) continue;
        if (const std::string expired = expiryProblem(key->geldig_tot, at); !expired.empty()) {
            notCounted.push_back({shownEnvelope(key->envelopePath) + " " + expired, true});
            continue;
        }
        valid.push_back(*key);
    }
    std::vector<Signature> vouching;
    for (const auto& voucher : index.vouchers) {
        const bool counted =
            std::any_of(index.signatures.begin(), index.signatures.end(),
                        [&](const Signature& s) { return s.keyText == voucher.keyText; });
        if (auto key = rebound(voucher, counted)) vouching.push_back(*key);
    }
    // A key that counted is a voucher too when it is a release key now.
    vouching.insert(vouching.end(), valid.begin(), valid.end());
    Admitted under{index.manifest, {}, keyring.thresholdFor(naam), true, {}};
    return countIndex(keyring, std::move(under), valid, vouching, std::move(notCounted), when);
}

void requireStillValid(const Keyring& keyring, const Admitted& admitted, std::int64_t at) {
    Admitted still = admitted;
    still.signatures.clear();
    std::vector<NotCounted> notCounted;
    for (const auto& signature : admitted.signatures) {
        const std::string shown = shownEnvelope(signature.envelopePath) + " ";
        if (keyring.standingOf(*signature.key, at) != Standing::trusted) {
            notCounted.push_back({shown + "is signed by " + keyring.nameOf(*signature.key) +
                                  ", which " + keyring.whyNotTrusted(*signature.key, at)});
        } else if (const std::string expired = expiryProblem(signature.geldig_tot, at);
                   !expired.empty()) {
            notCounted.push_back({shown + expired, true});
        } else {
            still.signatures.push_back(signature);
        }
    }
    if (still.signatures.size() < still.needed.keys) {
        refuseShort(keyring, still, admitted.manifest.naam, notCounted,
                    " (judged again under the lock)");
    }
}

std::string packageMismatch(const Admitted& admitted, const std::string& packagePath,
                            const std::string& sha256, std::uint64_t bytes,
                            const std::string& shownEnvelope) {
    const mv::Manifest& manifest = admitted.manifest;
    const std::string shown = "package " + quote(packagePath) + " has ";
    if (sha256 != manifest.sha256) {
        return shown + "SHA-256 " + sha256 + ", but " + shownEnvelope + " says " + manifest.sha256;
    }
    if (manifest.grootte && static_cast<std::uint64_t>(*manifest.grootte) != bytes) {
        return shown + std::to_string(bytes) + " bytes, but " + shownEnvelope + " gives grootte " +
               std::to_string(*manifest.grootte) +
               " (the package's size): the publisher signed a wrong size and must sign the "
               "release again";
    }
    return "";
}

std::string signersOf(const Keyring& keyring, const Admitted& admitted) {
    std::string text;
    const auto& signatures = admitted.signatures;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        if (i > 0) text += i + 1 == signatures.size() ? " and " : ", ";
        text += keyring.nameOf(*signatures[i].key);
    }
    return text;
}

std::string readEnvelope(const mv::Descriptor& fd, const std::string& path) {
    auto bytes = mv::readBounded(fd.get(), mv::maxEnvelopeBytes);
    if (!bytes) throw Failure(cli::withErrno("cannot read the envelope " + quote(path)));
    return std::move(*bytes);
}

std::string readEnvelope(const std::string& path) {
    return readEnvelope(cli::openInItsDirectory(path, "envelope"), path);
}

std::vector<EnvelopeFile> releaseEnvelopes(const std::string& envelopePath,
                                           const Keyring& keyring) {
    std::vector<EnvelopeFile> envelopes = {{envelopePath, readEnvelope(envelopePath), ""}};
    std::vector<std::string> keyTexts;
    for (const auto& key : keyring.keys) keyTexts.push_back(key.text);
    const auto names = cli::siblingEnvelopeNames(cli::baseName(envelopePath), keyTexts);
    if (names.empty()) return envelopes;
    const std::string directory = cli::directoryOf(envelopePath);
    const mv::Descriptor directoryFd = cli::openDirectory(directory, "envelope directory");
    const std::string prefix = envelopePath.find('/') == std::string::npos ? "" : directory + "/";
    for (const auto& name : names) {
        struct stat info;
        if (::fstatat(directoryFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            continue;
        }
        envelopes.push_back(envelopeIn(directoryFd.get(), directory, name, prefix + name));
    }
    return envelopes;
}

EnvelopeFile envelopeIn(int directoryFd, const std::string& directory, const std::string& name,
                        const std::string& path) {
    EnvelopeFile envelope{path, "", ""};
    try {
        envelope.bytes =
            readEnvelope(cli::openInDirectory(directoryFd, directory, name, "envelope"), path);
    } catch (const Failure& failure) {
        envelope.unreadable = failure.what();
    }
    return envelope;
}

}  // namespace installer
