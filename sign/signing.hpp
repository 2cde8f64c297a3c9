// Making envelopes: the manifest JSON for a set of fields, and the signed
// envelope for a payload. Nothing is produced that the verifier would
// reject: every payload passes the verifier's own manifest rules first, and
// every envelope is verified with the verifier's own code before it is
// handed out.
#pragma once

#include <string>
#include <string_view>

#include "core/manifest.hpp"
#include "sign/keyfile.hpp"

namespace sign {

// payload-segment "." signature-segment, the signature made by `key` over
// the payload segment's text. No checks.
std::string signEnvelope(std::string_view payload, const SigningKey& key);

// The same with a 64-byte libsodium secret key, for fixed test keys.
std::string signEnvelope(std::string_view payload, const unsigned char* secretKey);

// Refuses with "invalid manifest: " and what the rule behind `fault`
// requires, in words.
[[noreturn]] void refuse(mv::Refusal refusal);

// Which part of the naam rule `naam` breaks (prefix, suffix, length,
// characters, ".."), in words.
std::string naamProblem(std::string_view naam);

// Refuses `naam`, quoting it and naming the part of the rule it breaks
// (prefix, suffix, length, characters, "..").
[[noreturn]] void refuseNaam(std::string_view naam);

// The manifest's JSON text: soort, naam, sha256, volg, geldig_tot in that
// order, then grootte when `fields` has it. Throws Failure naming the first
// field that breaks its rule.
std::string manifestPayload(const mv::Manifest& fields);

// `payload` (a valid manifest) with its geldig_tot set to `geldigTot` and
// nothing else changed: the number's digits replaced in the payload's own
// text, every other byte as it was (large numbers, exponents, trailing
// zeros, escapes and spaces included). Throws Failure, saying why, when
// that cannot be done.
std::string withGeldigTot(std::string_view payload, std::int64_t geldigTot);

// The manifest in `payload`; throws Failure as makeEnvelope does when the
// payload is not a valid manifest (a grootte that is not a size included).
mv::Manifest validManifest(std::string_view payload);

// The envelope for `payload`, followed by one line feed, as the file is
// written. Throws Failure when the payload is not a valid manifest (naming
// the rule it breaks) or the envelope would exceed the verifier's limit.
std::string makeEnvelope(std::string_view payload, const SigningKey& key);

}  // namespace sign
