/*
 * Turns a key text and an envelope into the summary text through a chain of optionals, where one
 * empty result makes every later step return empty too. Both entry points parse the key first and
 * end in the same helper; they differ in where the envelope comes from, a file or memory.
 */
#include "verify.hpp"

#include "envelope.hpp"
#include "file.hpp"
#include "manifest.hpp"

namespace mv {
namespace {

std::optional<std::string> summaryOf(const std::optional<Bytes>& payload) {
    if (!payload) return std::nullopt;
    const auto manifest = readManifest(*payload);
    if (!manifest) return std::nullopt;
    return summaryText(*manifest);
}

// The envelope file's bytes; the file is closed again before they are used.
std::optional<std::string> readEnvelopeFile(const char* path, BeforeReading beforeReading) {
    const Descriptor envelope = openForReading(path);
    if (!envelope.valid()) return std::nullopt;
    // A null hook counts as consent.
    if (beforeReading && !beforeReading(envelope.get())) return std::nullopt;
    return readBounded(envelope.get(), maxEnvelopeBytes);
}

}  // namespace

// The size check comes first because it makes a[1] and a[2] valid to read.
std::optional<std::string> verdict(std::span<const char* const> a, BeforeReading beforeReading) {
    if (a.size() != 3) return std::nullopt;
    const auto key = keyFromText(a[1]);
    if (!key) return std::nullopt;
    const auto file = readEnvelopeFile(a[2], beforeReading);
    if (!file) return std::nullopt;
    return summaryOf(openEnvelope(*file, *key));
}

std::optional<std::string> verdictFor(std::string_view keyText, std::string_view envelope) {
    const auto key = keyFromText(keyText);
    if (!key) return std::nullopt;
    return summaryOf(openEnvelope(envelope, *key));
}

}  // namespace mv
