/*
 * Chains key decoding, envelope opening and the manifest check into one run for bytes in memory, a
 * file or a list of keys. An absent optional carries a rejection through the remaining steps,
 * while `why` separately carries its reason. The verdict functions drop that reason and keep only
 * the summary text.
 */
#include "core/verify.hpp"

#include <vector>

#include "core/envelope.hpp"
#include "core/file.hpp"

namespace mv {
namespace {

// An absent payload leaves `why` as it is, so a reason recorded while opening the envelope is not
// overwritten.
std::optional<Manifest> manifestOf(const std::optional<Bytes>& payload, Refusal* why) {
    if (!payload) return std::nullopt;
    auto check = checkManifest(*payload);
    if (!check.manifest) note(why, check.refusal);
    return std::move(check.manifest);
}

std::optional<std::string> summaryOf(const std::optional<Manifest>& manifest) {
    if (!manifest) return std::nullopt;
    return summaryText(*manifest);
}

}  // namespace

std::optional<Manifest> verifyEnvelope(std::string_view keyText, std::string_view envelope,
                                       Refusal* why) {
    const auto key = keyFromText(keyText);
    if (!key) {
        note(why, Refusal::key);
        return std::nullopt;
    }
    return manifestOf(openEnvelope(envelope, *key, why), why);
}

std::optional<KeyedManifest> verifyEnvelopeUnderAny(std::span<const std::string_view> keyTexts,
                                                    std::string_view envelope, Refusal* why) {
    std::vector<Key> keys;
    for (const auto text : keyTexts) {
        const auto key = keyFromText(text);
        if (!key) break;
        keys.push_back(*key);
    }
    // A bad text ends the loop early and leaves the counts unequal: with the second of three bad,
    // one key stands against three texts. An empty list needs its own test, since zero equals
    // zero.
    if (keys.empty() || keys.size() != keyTexts.size()) {
        note(why, Refusal::key);
        return std::nullopt;
    }
    auto parts = splitEnvelope(envelope, why);
    if (!parts) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!signatureVerifies(parts->signature, parts->signedText, keys[i])) continue;
        // Once a signature holds, both outcomes leave the function: a refused manifest is final
        // and no later key is tried. The index `i` also fits `keyTexts`, because the keys were
        // stored in order with none skipped.
        auto manifest = manifestOf(std::move(parts->payload), why);
        if (!manifest) return std::nullopt;
        return KeyedManifest{std::move(*manifest), i};
    }
    note(why, Refusal::signature);
    return std::nullopt;
}

std::optional<std::string> readEnvelopeFile(const char* path, BeforeReading beforeReading) {
    const Descriptor envelope = openForReading(path);
    // The order of the tests matters: the callback runs only on a valid descriptor, and a null
    // callback is skipped.
    if (!envelope.valid() || (beforeReading && !beforeReading(envelope.get()))) {
        return std::nullopt;
    }
    return readBounded(envelope.get(), maxEnvelopeBytes);
}

std::optional<Manifest> verifyFile(std::string_view keyText, const char* path, Refusal* why,
                                   BeforeReading beforeReading) {
    const auto key = keyFromText(keyText);
    if (!key) {
        note(why, Refusal::key);
        return std::nullopt;
    }
    const auto file = readEnvelopeFile(path, beforeReading);
    if (!file) {
        // A failed open, a refusing callback and a failed read all arrive as the same absence, so
        // they share this one reason.
        note(why, Refusal::read);
        return std::nullopt;
    }
    return manifestOf(openEnvelope(*file, *key, why), why);
}

std::optional<std::string> verdict(std::span<const char* const> a, BeforeReading beforeReading) {
    // Checked first, because the next line indexes `a[1]` and `a[2]`.
    if (a.size() != 3) return std::nullopt;
    return summaryOf(verifyFile(boundedKeyText(a[1]), a[2], nullptr, beforeReading));
}

std::optional<std::string> verdictFor(std::string_view keyText, std::string_view envelope) {
    return summaryOf(verifyEnvelope(keyText, envelope));
}

}  // namespace mv
