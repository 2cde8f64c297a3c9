// Why a verification refused: the first stage that did, named in the order
// the stages run. The command itself never says why (it is silent by
// design); the library and the signer's `inspect` do.
#pragma once

#include <string_view>

namespace mv {

enum class Refusal {
    none,
    key,        // the key text is not base64url of 32 bytes
    read,       // the envelope file cannot be opened or read
    size,       // the envelope is empty or longer than 4095 bytes
    encoding,   // the envelope is not UTF-8
    format,     // not two segments joined by one full stop
    base64,     // a segment does not decode
    signature,  // the signature does not verify under the key
    json,       // the payload is not one strict JSON object
    soort,
    naam,
    sha256,
    volg,
    geldig_tot,
};

// The stage's name as above ("geldig_tot", "signature", ...).
std::string_view refusalName(Refusal refusal);

// Why, in a few English words for logs ("bad signature", ...); a
// NUL-terminated literal.
std::string_view refusalText(Refusal refusal);

// Records `refusal` in `why` when the caller asked for it (`why` may be
// null). Stages call it where they reject.
inline void note(Refusal* why, Refusal refusal) {
    if (why != nullptr) *why = refusal;
}

}  // namespace mv
