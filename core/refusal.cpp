/*
 * Turns a refusal into words through two separate switches, one for the short name and one for the
 * phrase used in logs. Both return views of string literals, so the result stays valid for the
 * whole run and nobody has to free it.
 */
#include "core/refusal.hpp"

namespace mv {

// The spelling is a contract: the differential fuzz target compares these names with the oracle's
// verdicts, so a renamed string breaks that comparison.
std::string_view refusalName(Refusal refusal) {
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // a new refusal lacks its name.
    switch (refusal) {
        case Refusal::none: return "none";
        case Refusal::key: return "key";
        case Refusal::read: return "read";
        case Refusal::size: return "size";
        case Refusal::encoding: return "encoding";
        case Refusal::format: return "format";
        case Refusal::base64: return "base64";
        case Refusal::signature: return "signature";
        case Refusal::json: return "json";
        case Refusal::soort: return "soort";
        case Refusal::naam: return "naam";
        case Refusal::sha256: return "sha256";
        case Refusal::volg: return "volg";
        case Refusal::geldig_tot: return "geldig_tot";
    }
    return "none";
}

std::string_view refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::none: return "valid";
        case Refusal::key: return "malformed key";
        case Refusal::read: return "envelope file cannot be read";
        case Refusal::size: return "envelope empty or larger than 4095 bytes";
        case Refusal::encoding: return "envelope is not UTF-8";
        case Refusal::format: return "envelope is not two segments joined by one full stop";
        case Refusal::base64: return "envelope segment is not strict base64url";
        case Refusal::signature: return "bad signature";
        case Refusal::json: return "payload is not one strict JSON object";
        case Refusal::soort: return "soort is not \"pkg-manifest\"";
        case Refusal::naam: return "naam breaks its rule";
        case Refusal::sha256: return "sha256 is not 64 lowercase hexadecimal digits";
        case Refusal::volg: return "volg is not an integer from 1 to 2^63-1";
        case Refusal::geldig_tot: return "geldig_tot is not an integer from 1 to 2^63-1";
    }
    // Reached only by a value that is no enumerator, such as a cast integer; refusalName answers
    // "none" for the same value.
    return "unknown result";
}

}  // namespace mv
