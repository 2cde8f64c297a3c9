#include "sign/signing.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "cli/failure.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "sign/json_position.hpp"

namespace sign {

using cli::Failure;
using cli::quote;

std::string naamProblem(std::string_view naam) {
    const auto check = mv::checkNaam(naam);
    switch (check.fault) {
        case mv::NaamFault::prefix: return "it must begin with TARQ-OS-";
        case mv::NaamFault::suffix: return "it must end in .pkg";
        case mv::NaamFault::length:
            return "between TARQ-OS- and .pkg it must have 1 to 40 characters, not " +
                   std::to_string(check.middleLength);
        case mv::NaamFault::characters:
            return "between TARQ-OS- and .pkg it may hold only 0-9 A-Z a-z . + -, not " +
                   quote(std::string(1, check.badCharacter));
        case mv::NaamFault::dotdot: return "it must not contain \"..\"";
        case mv::NaamFault::none: break;
    }
    return std::string(mv::rowOf(mv::Refusal::naam).rule);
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
    // The verifier would take it; a consumer that bounds its download by
    // the size would not.
    if (const auto problem = mv::grootteProblem(*check.manifest); !problem.empty()) {
        throw Failure("invalid manifest: " + problem);
    }
}

}  // namespace

void refuse(mv::Refusal refusal) {
    throw Failure("invalid manifest: " + std::string(mv::rowOf(refusal).rule));
}

void refuseNaam(std::string_view naam) {
    throw Failure("invalid manifest: naam " + quote(naam) + ": " + naamProblem(naam));
}

std::string manifestPayload(const mv::Manifest& fields) {
    nlohmann::ordered_json manifest = {{"soort", "pkg-manifest"},
                                       {"naam", fields.naam},
                                       {"sha256", fields.sha256},
                                       {"volg", fields.volg},
                                       {"geldig_tot", fields.geldig_tot}};
    if (fields.grootte) manifest["grootte"] = *fields.grootte;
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

std::string withGeldigTot(std::string_view payload, std::int64_t geldigTot) {
    const auto before = mv::checkManifest(payload);
    if (before.refusal != mv::Refusal::none) refuse(before.refusal);
    // Only the number's own digits change: parsing the payload and printing
    // it again would rewrite what the parser keeps as something else (an
    // integer too large for 64 bits as a float, 1E2 as 100.0, 1.10 as 1.1,
    // "\u00e9" as the character itself).
    const std::string why =
        "the payload's geldig_tot cannot be replaced in its own text, so it "
        "cannot be signed again with only geldig_tot changed: ";
    const auto span = writtenSpan(payload, "geldig_tot");
    if (!span) throw Failure(why + "its place in the payload is not found");
    const std::string_view written = payload.substr(span->offset, span->length);
    if (written.empty() || written.find_first_not_of("0123456789") != std::string_view::npos) {
        throw Failure(why + "it is written as " + quote(written) +
                      ", not as the digits of a whole number");
    }
    std::string changed(payload.substr(0, span->offset));
    changed += std::to_string(geldigTot);
    changed += payload.substr(span->offset + span->length);
    // Judged again, as a reader would: the same manifest but for
    // geldig_tot, and every other key's value as it was written.
    const auto after = mv::checkManifest(changed);
    auto expected = *before.manifest;
    expected.geldig_tot = geldigTot;
    auto valuesBefore = writtenValues(payload), valuesAfter = writtenValues(changed);
    for (auto* values : {&valuesBefore, &valuesAfter}) {
        for (auto& [key, value] : *values) {
            if (key == "geldig_tot") value.clear();
        }
    }
    if (!after.manifest || after.manifest->naam != expected.naam ||
        after.manifest->sha256 != expected.sha256 || after.manifest->volg != expected.volg ||
        after.manifest->geldig_tot != geldigTot || valuesBefore != valuesAfter) {
        throw Failure(why + "the payload reads otherwise once it is replaced");
    }
    return changed;
}

mv::Manifest validManifest(std::string_view payload) {
    requireValid(payload);
    return *mv::readManifest(payload);
}

}  // namespace sign
