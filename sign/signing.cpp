#include "sign/signing.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "cli/failure.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"

namespace sign {

using cli::Failure;
using cli::quote;

namespace {

std::string describeRule(mv::Refusal refusal) {
    switch (refusal) {
        case mv::Refusal::json:
            return "the payload is not one JSON object with each key once (UTF-8, no byte-order "
                   "mark)";
        case mv::Refusal::soort: return "soort must be the string \"pkg-manifest\"";
        case mv::Refusal::naam:
            return "naam must be TARQ-OS-, then 1 to 40 of 0-9 A-Z a-z . + -, then .pkg, "
                   "without \"..\"";
        case mv::Refusal::sha256: return "sha256 must be 64 lowercase hexadecimal digits";
        case mv::Refusal::volg:
            return "volg must be an integer from 1 to 9223372036854775807, written without "
                   "fraction or exponent";
        case mv::Refusal::geldig_tot:
            return "geldig_tot must be an integer from 1 to 9223372036854775807, written "
                   "without fraction or exponent";
        default: break;  // not a rule of the manifest
    }
    return "";
}

bool isNaamCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '+' || c == '-';
}

}  // namespace

std::string naamProblem(std::string_view naam) {
    constexpr std::string_view prefix = "TARQ-OS-", suffix = ".pkg";
    if (!naam.starts_with(prefix)) return "it must begin with TARQ-OS-";
    if (naam.size() < prefix.size() + suffix.size() || !naam.ends_with(suffix)) {
        return "it must end in .pkg";
    }
    const auto middle = naam.substr(prefix.size(), naam.size() - prefix.size() - suffix.size());
    if (middle.empty() || middle.size() > 40) {
        return "between TARQ-OS- and .pkg it must have 1 to 40 characters, not " +
               std::to_string(middle.size());
    }
    for (char c : middle) {
        if (!isNaamCharacter(c)) {
            return "between TARQ-OS- and .pkg it may hold only 0-9 A-Z a-z . + -, not " +
                   quote(std::string(1, c));
        }
    }
    if (naam.find("..") != std::string_view::npos) return "it must not contain \"..\"";
    return describeRule(mv::Refusal::naam);
}

namespace {

// The payload's naam, when it has one as a string.
std::optional<std::string> naamIn(std::string_view payload) {
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto found = json.find("naam");
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void requireValid(std::string_view payload) {
    const auto check = mv::checkManifest(payload);
    if (check.refusal == mv::Refusal::naam) {
        if (const auto naam = naamIn(payload)) refuseNaam(*naam);
    }
    if (check.refusal != mv::Refusal::none) refuse(check.refusal);
}

}  // namespace

void refuse(mv::Refusal refusal) {
    throw Failure("invalid manifest: " + describeRule(refusal));
}

void refuseNaam(std::string_view naam) {
    throw Failure("invalid manifest: naam " + quote(naam) + ": " + naamProblem(naam));
}

std::string manifestPayload(const mv::Manifest& fields) {
    const nlohmann::ordered_json manifest = {{"soort", "pkg-manifest"},
                                             {"naam", fields.naam},
                                             {"sha256", fields.sha256},
                                             {"volg", fields.volg},
                                             {"geldig_tot", fields.geldig_tot}};
    // A naam or sha256 that is not UTF-8 cannot even be written as JSON;
    // replacing the bad bytes yields a text the rules then refuse.
    const std::string payload =
        manifest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    requireValid(payload);
    return payload;
}

std::string signEnvelope(std::string_view payload, const SigningKey& key) {
    const std::string segment = mv::naarB64url(payload);
    return segment + "." + mv::naarB64url(key.sign(segment));
}

std::string signEnvelope(std::string_view payload, const unsigned char* secretKey) {
    const std::string segment = mv::naarB64url(payload);
    return segment + "." + mv::naarB64url(signWith(secretKey, segment));
}

std::string makeEnvelope(std::string_view payload, const SigningKey& key) {
    requireValid(payload);
    const std::string file = signEnvelope(payload, key) + "\n";
    if (file.size() > mv::maxEnvelopeBytes) {
        throw Failure("the payload is too large: its envelope would be " +
                      std::to_string(file.size()) + " bytes, and the limit is " +
                      std::to_string(mv::maxEnvelopeBytes));
    }
    if (!mv::verdictFor(key.publicKeyText(), file)) {
        throw Failure("the new envelope does not verify with the public key " +
                      key.publicKeyText() + "; nothing was written");
    }
    return file;
}

mv::Manifest validManifest(std::string_view payload) {
    requireValid(payload);
    return *mv::readManifest(payload);
}

}  // namespace sign
