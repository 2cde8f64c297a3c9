/*
 * Maps each refusal value to a fixed lower-case word through one switch; the views point at string
 * literals, so a caller may keep them for the whole run.
 */
#include "refusal.hpp"

namespace mv {

std::string_view refusalName(Refusal refusal) {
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
    // Reached only by a value outside the listed cases, which gets the same word as no refusal.
    return "none";
}

}  // namespace mv
