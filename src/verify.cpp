#include "verify.hpp"

#include "envelope.hpp"
#include "manifest.hpp"

namespace mv {
namespace {

std::optional<std::string> summaryOf(const std::optional<Bytes>& payload) {
    if (!payload) return std::nullopt;
    const auto manifest = readManifest(*payload);
    if (!manifest) return std::nullopt;
    return summaryText(*manifest);
}

}  // namespace

std::optional<std::string> verdict(std::span<const char* const> a) {
    if (a.size() != 3) return std::nullopt;
    const auto key = keyFromText(a[1]);
    if (!key) return std::nullopt;
    return summaryOf(readEnvelope(a[2], *key));
}

std::optional<std::string> verdictFor(std::string_view keyText, std::string_view envelope) {
    const auto key = keyFromText(keyText);
    if (!key) return std::nullopt;
    return summaryOf(openEnvelope(envelope, *key));
}

}  // namespace mv
