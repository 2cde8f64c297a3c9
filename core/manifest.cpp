#include "core/manifest.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/pattern.hpp"

namespace mv {
namespace {

using Json = nlohmann::json;

// Parses strictly; absent on any error and when a key occurs twice at the
// top level (a reader that keeps the first of two values and one that keeps
// the last must never see two different manifests in one signed text).
std::optional<Json> parseObject(std::string_view payload) {
    // The parser would skip a byte-order mark silently; a payload is plain
    // UTF-8 JSON and carries none.
    if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The parser's lexer takes a NUL byte for the end of its input, so bytes
    // after one would be signed yet never read. A raw NUL is valid nowhere
    // in JSON (the escape \u0000 stays allowed where JSON allows it).
    if (payload.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t topLevelKeys = 0;
    const auto countKeys = [&topLevelKeys](int depth, Json::parse_event_t event, Json&) {
        if (depth == 1 && event == Json::parse_event_t::key) ++topLevelKeys;
        return true;
    };
    Json parsed = Json::parse(payload.begin(), payload.end(), countKeys,
                              /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!parsed.is_object() || parsed.size() != topLevelKeys) return std::nullopt;
    return parsed;
}

const std::string* stringField(const Json& manifest, const char* key) {
    const auto found = manifest.find(key);
    if (found == manifest.end()) return nullptr;
    return found->get_ptr<const Json::string_t*>();
}

// Only numbers written as integers convert: the parser keeps 1.0 and 1e3 as
// floating point, and true, "7" and null are other types altogether.
std::optional<std::int64_t> integerField(const Json& manifest, const char* key) {
    const auto found = manifest.find(key);
    if (found == manifest.end()) return std::nullopt;
    if (const auto* value = found->get_ptr<const Json::number_integer_t*>()) return *value;
    if (const auto* value = found->get_ptr<const Json::number_unsigned_t*>()) {
        if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*value);
    }
    return std::nullopt;
}

void appendDecimal(std::string& text, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

}  // namespace

// The naam rule, in one place: "^TARQ-OS-[0-9A-Za-z.+-]{1,40}\\.pkg$" and
// never "..". Taken apart here, so that a caller can say which part a name
// breaks; the whole pattern judges the same names.
NaamCheck checkNaam(std::string_view naam) {
    constexpr std::string_view prefix = "TARQ-OS-", suffix = ".pkg";
    constexpr std::size_t maxMiddle = 40;
    if (!naam.starts_with(prefix)) return {NaamFault::prefix};
    if (naam.size() < prefix.size() + suffix.size() || !naam.ends_with(suffix)) {
        return {NaamFault::suffix};
    }
    const auto middle = naam.substr(prefix.size(), naam.size() - prefix.size() - suffix.size());
    if (middle.empty() || middle.size() > maxMiddle) {
        return {NaamFault::length, middle.size()};
    }
    for (const char c : middle) {
        if (!past({&c, 1}, "^[0-9A-Za-z.+-]$")) return {NaamFault::characters, middle.size(), c};
    }
    if (naam.find("..") != std::string_view::npos) return {NaamFault::dotdot, middle.size()};
    return {NaamFault::none, middle.size()};
}

bool naamFits(std::string_view naam) {
    return checkNaam(naam).fault == NaamFault::none;
}

bool sha256Fits(std::string_view sha256) {
    return past(sha256, "^[0-9a-f]{64}$");
}

bool countFits(std::int64_t value) {
    return value >= 1;
}

bool sizeFits(std::int64_t value) {
    return value >= 0;
}

std::string grootteProblem(const Manifest& manifest) {
    if (!manifest.grootteBroken) return "";
    return "its grootte is not the package's size in bytes (an integer from 0 to 2^63-1)";
}

ManifestCheck checkManifest(std::string_view payload) {
    const auto manifest = parseObject(payload);
    if (!manifest) return {std::nullopt, Refusal::json};

    const auto* soort = stringField(*manifest, "soort");
    if (soort == nullptr || *soort != "pkg-manifest") return {std::nullopt, Refusal::soort};
    const auto* naam = stringField(*manifest, "naam");
    if (naam == nullptr || !naamFits(*naam)) return {std::nullopt, Refusal::naam};
    const auto* sha256 = stringField(*manifest, "sha256");
    if (sha256 == nullptr || !sha256Fits(*sha256)) return {std::nullopt, Refusal::sha256};
    const auto volg = integerField(*manifest, "volg");
    if (!volg || !countFits(*volg)) return {std::nullopt, Refusal::volg};
    const auto geldig_tot = integerField(*manifest, "geldig_tot");
    if (!geldig_tot || !countFits(*geldig_tot)) return {std::nullopt, Refusal::geldig_tot};

    Manifest checked;
    checked.naam = *naam;
    checked.sha256 = *sha256;
    checked.volg = *volg;
    checked.geldig_tot = *geldig_tot;
    // Read only once the verdict is yes, and never part of it.
    if (manifest->contains("grootte")) {
        const auto grootte = integerField(*manifest, "grootte");
        checked.grootteBroken = !grootte || !sizeFits(*grootte);
        if (!checked.grootteBroken) checked.grootte = grootte;
    }
    return {std::move(checked), Refusal::none};
}

std::optional<Manifest> readManifest(std::string_view payload) {
    return checkManifest(payload).manifest;
}

std::string summaryText(const Manifest& manifest) {
    std::string text;
    text.reserve(manifest.naam.size() + manifest.sha256.size() + 80);
    text.append("naam=").append(manifest.naam);
    text.append("\nsha256=").append(manifest.sha256);
    text.append("\nvolg=");
    appendDecimal(text, manifest.volg);
    text.append("\ngeldig_tot=");
    appendDecimal(text, manifest.geldig_tot);
    text.append("\n");
    return text;
}

}  // namespace mv
