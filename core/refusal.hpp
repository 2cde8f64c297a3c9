// Why a verification refused: the first stage that did, named in the order
// the stages run. The command itself never says why (it is silent by
// design); the library and the signer's `inspect` do.
//
// Every refusal is one row of one table: its name, a few words for logs,
// its C result code, and for the manifest's rules the rule in full, as the
// signer states it. The table is checked at compile time, so a refusal
// cannot be half-added.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "include/manifest-verify.h"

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

struct RefusalRow {
    Refusal refusal;
    std::string_view name;  // the stage's or field's name: "signature", "geldig_tot"
    std::string_view text;  // a NUL-terminated literal for logs: "bad signature"
    int code;               // the C interface's MV_ERR_* (MV_OK for none)
    std::string_view rule;  // what a manifest field must be; empty for the other stages
};

inline constexpr std::array<RefusalRow, 14> refusalTable{{
    {Refusal::none, "none", "valid", MV_OK, ""},
    {Refusal::key, "key", "malformed key", MV_ERR_KEY, ""},
    {Refusal::read, "read", "envelope file cannot be read", MV_ERR_READ, ""},
    {Refusal::size, "size", "envelope empty or larger than 4095 bytes", MV_ERR_SIZE, ""},
    {Refusal::encoding, "encoding", "envelope is not UTF-8", MV_ERR_ENCODING, ""},
    {Refusal::format, "format", "envelope is not two segments joined by one full stop",
     MV_ERR_FORMAT, ""},
    {Refusal::base64, "base64", "envelope segment is not strict base64url", MV_ERR_BASE64, ""},
    {Refusal::signature, "signature", "bad signature", MV_ERR_SIGNATURE, ""},
    {Refusal::json, "json", "payload is not one strict JSON object", MV_ERR_JSON,
     "the payload is not one JSON object with each key once (UTF-8, no byte-order mark)"},
    {Refusal::soort, "soort", "soort is not \"pkg-manifest\"", MV_ERR_SOORT,
     "soort must be the string \"pkg-manifest\""},
    {Refusal::naam, "naam", "naam breaks its rule", MV_ERR_NAAM,
     "naam must be TARQ-OS-, then 1 to 40 of 0-9 A-Z a-z . + -, then .pkg, without \"..\""},
    {Refusal::sha256, "sha256", "sha256 is not 64 lowercase hexadecimal digits", MV_ERR_SHA256,
     "sha256 must be 64 lowercase hexadecimal digits"},
    {Refusal::volg, "volg", "volg is not an integer from 1 to 2^63-1", MV_ERR_VOLG,
     "volg must be an integer from 1 to 9223372036854775807, written without fraction or "
     "exponent"},
    {Refusal::geldig_tot, "geldig_tot", "geldig_tot is not an integer from 1 to 2^63-1",
     MV_ERR_GELDIG_TOT,
     "geldig_tot must be an integer from 1 to 9223372036854775807, written without fraction "
     "or exponent"},
}};

// Row i describes the refusal whose value is i, and no two share a C code.
consteval bool refusalTableIsComplete() {
    for (std::size_t i = 0; i < refusalTable.size(); ++i) {
        if (static_cast<std::size_t>(refusalTable[i].refusal) != i) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (refusalTable[j].code == refusalTable[i].code) return false;
        }
    }
    return static_cast<std::size_t>(Refusal::geldig_tot) + 1 == refusalTable.size();
}
static_assert(refusalTableIsComplete(), "every refusal needs exactly one row, in order");

constexpr const RefusalRow& rowOf(Refusal refusal) {
    return refusalTable[static_cast<std::size_t>(refusal)];
}

// The stage's name as above ("geldig_tot", "signature", ...).
constexpr std::string_view refusalName(Refusal refusal) {
    return rowOf(refusal).name;
}

// Why, in a few English words for logs ("bad signature", ...); a
// NUL-terminated literal.
constexpr std::string_view refusalText(Refusal refusal) {
    return rowOf(refusal).text;
}

// Records `refusal` in `why` when the caller asked for it (`why` may be
// null). Stages call it where they reject.
inline void note(Refusal* why, Refusal refusal) {
    if (why != nullptr) *why = refusal;
}

}  // namespace mv
