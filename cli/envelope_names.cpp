#include "cli/envelope_names.hpp"

#include "core/envelope.hpp"

namespace cli {
namespace {

// The spelling envelope names use: exactly the text Key::text() writes.
bool isKeyName(std::string_view text) {
    constexpr std::size_t keyNameLength = 43;
    if (text.size() != keyNameLength) return false;
    const auto key = mv::keyFromText(text);
    return key && key->text() == text;
}

}  // namespace

std::string firstEnvelopeName(std::string_view name) {
    return std::string(name) + std::string(envelopeSuffix);
}

std::string keyEnvelopeName(std::string_view name, std::string_view keyText) {
    return std::string(name) + "." + std::string(keyText) + std::string(envelopeSuffix);
}

std::optional<EnvelopeName> envelopeNameParts(std::string_view fileName) {
    if (fileName.size() <= envelopeSuffix.size() || !fileName.ends_with(envelopeSuffix)) {
        return std::nullopt;
    }
    const std::string_view stem = fileName.substr(0, fileName.size() - envelopeSuffix.size());
    const auto dot = stem.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && isKeyName(stem.substr(dot + 1))) {
        return EnvelopeName{std::string(stem.substr(0, dot)), std::string(stem.substr(dot + 1))};
    }
    return EnvelopeName{std::string(stem), ""};
}

std::vector<std::string> siblingEnvelopeNames(std::string_view fileName,
                                              const std::vector<std::string>& keyTexts) {
    std::vector<std::string> names;
    const auto parts = envelopeNameParts(fileName);
    if (!parts) return names;
    const auto add = [&](std::string name) {
        if (name != fileName) names.push_back(std::move(name));
    };
    add(firstEnvelopeName(parts->release));
    for (const auto& key : keyTexts) add(keyEnvelopeName(parts->release, key));
    return names;
}

bool sameRelease(const mv::Manifest& a, const mv::Manifest& b) {
    const bool sameSize = !a.grootte || !b.grootte || *a.grootte == *b.grootte;
    return a.naam == b.naam && a.sha256 == b.sha256 && a.volg == b.volg && sameSize;
}

}  // namespace cli
