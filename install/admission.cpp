#include "install/admission.hpp"

#include <string_view>

#include "cli/clock.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/times.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

std::vector<std::string_view> textsOf(const std::vector<const TrustedKey*>& keys) {
    std::vector<std::string_view> texts;
    for (const auto* key : keys) texts.push_back(key->text);
    return texts;
}

// Why no trusted key verifies: when a key the keyring no longer trusts
// does, saying which and why tells a rotation gone wrong from a forgery.
std::string unsignedReason(const Keyring& keyring, const std::string& envelope, std::int64_t at) {
    for (const auto& key : keyring.keys) {
        const std::string_view text = key.text;
        if (keyring.standingOf(key, at) == Standing::trusted ||
            !mv::verifyEnvelopeUnderAny({&text, 1}, envelope)) {
            continue;
        }
        return "is signed by " + keyring.nameOf(key) + ", which " + keyring.whyNotTrusted(key, at);
    }
    return "is not signed by any key the keyring " + quote(keyring.path) + " trusts now";
}

// geldig_tot is the last instant a manifest is not valid at: at geldig_tot
// itself it has expired.
void requireUnexpired(const mv::Manifest& manifest, const std::string& shown, std::int64_t at) {
    if (manifest.geldig_tot <= at) {
        throw Expired(shown + " expired at " + cli::utcText(manifest.geldig_tot) + " (geldig_tot " +
                      std::to_string(manifest.geldig_tot) + ")");
    }
}

}  // namespace

std::vector<const TrustedKey*> trustedKeys(const Keyring& keyring, std::int64_t at) {
    std::vector<const TrustedKey*> trusted;
    for (const auto& key : keyring.keys) {
        if (keyring.standingOf(key, at) == Standing::trusted) trusted.push_back(&key);
    }
    if (keyring.keys.empty()) throw Failure("keyring " + quote(keyring.path) + " holds no keys");
    if (trusted.empty()) {
        throw Failure("keyring " + quote(keyring.path) +
                      " holds no key valid now: each is revoked, expired or not yet valid");
    }
    return trusted;
}

Admitted admit(const Keyring& keyring, const std::vector<const TrustedKey*>& trusted,
               const std::string& envelopePath, const std::string& envelope,
               const std::string& packageName, std::int64_t at) {
    const std::string shown = "envelope " + quote(envelopePath);
    mv::Refusal why = mv::Refusal::none;
    const auto texts = textsOf(trusted);
    auto verified = mv::verifyEnvelopeUnderAny(texts, envelope, &why);
    if (!verified) {
        if (why == mv::Refusal::signature) {
            throw Failure(shown + " " + unsignedReason(keyring, envelope, at));
        }
        throw Failure(shown + " is refused at the " + std::string(mv::refusalName(why)) +
                      " stage: " + std::string(mv::refusalText(why)));
    }
    Admitted admitted{std::move(verified->manifest), trusted[verified->keyIndex]};
    const auto& manifest = admitted.manifest;
    if (manifest.naam != packageName) {
        throw Failure(shown + " is for " + quote(manifest.naam) + ", not for the package " +
                      quote(packageName) + " (naam must be the package's file name)");
    }
    requireUnexpired(manifest, shown, at);
    return admitted;
}

void requireStillValid(const Keyring& keyring, const Admitted& admitted,
                       const std::string& envelopePath, std::int64_t at) {
    const std::string shown = "envelope " + quote(envelopePath);
    if (keyring.standingOf(*admitted.key, at) != Standing::trusted) {
        throw Failure(shown + " is signed by " + keyring.nameOf(*admitted.key) + ", which " +
                      keyring.whyNotTrusted(*admitted.key, at) + " (judged again under the lock)");
    }
    requireUnexpired(admitted.manifest, shown, at);
}

std::string readEnvelope(const mv::Descriptor& fd, const std::string& path) {
    auto bytes = mv::readBounded(fd.get(), mv::maxEnvelopeBytes);
    if (!bytes) throw Failure(cli::withErrno("cannot read the envelope " + quote(path)));
    return std::move(*bytes);
}

std::string readEnvelope(const std::string& path) {
    return readEnvelope(cli::openInItsDirectory(path, "envelope"), path);
}

}  // namespace installer
