// The C interface of libmanifest-verify, on the same core as the command.
// No exception crosses it: every call catches everything and reports
// MV_ERR_INTERNAL.
#include <sodium.h>

#include <cstring>

#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "manifest-verify.h"

namespace {

int codeOf(mv::Refusal refusal) {
    switch (refusal) {
        case mv::Refusal::none: return MV_OK;
        case mv::Refusal::key: return MV_ERR_KEY;
        case mv::Refusal::read: return MV_ERR_READ;
        case mv::Refusal::size: return MV_ERR_SIZE;
        case mv::Refusal::encoding: return MV_ERR_ENCODING;
        case mv::Refusal::format: return MV_ERR_FORMAT;
        case mv::Refusal::base64: return MV_ERR_BASE64;
        case mv::Refusal::signature: return MV_ERR_SIGNATURE;
        case mv::Refusal::json: return MV_ERR_JSON;
        case mv::Refusal::soort: return MV_ERR_SOORT;
        case mv::Refusal::naam: return MV_ERR_NAAM;
        case mv::Refusal::sha256: return MV_ERR_SHA256;
        case mv::Refusal::volg: return MV_ERR_VOLG;
        case mv::Refusal::geldig_tot: return MV_ERR_GELDIG_TOT;
    }
    return MV_ERR_INTERNAL;
}

// The rules keep naam to 52 characters and sha256 to 64: both always fit.
int fill(const std::optional<mv::Manifest>& manifest, mv::Refusal refusal, mv_summary* out) {
    if (!manifest) return refusal == mv::Refusal::none ? MV_ERR_INTERNAL : codeOf(refusal);
    if (manifest->naam.size() >= sizeof out->naam ||
        manifest->sha256.size() >= sizeof out->sha256) {
        return MV_ERR_INTERNAL;
    }
    mv_summary summary{};
    std::memcpy(summary.naam, manifest->naam.data(), manifest->naam.size());
    std::memcpy(summary.sha256, manifest->sha256.data(), manifest->sha256.size());
    summary.volg = manifest->volg;
    summary.geldig_tot = manifest->geldig_tot;
    *out = summary;
    return MV_OK;
}

template <typename Verify>
int guarded(const char* keyText, mv_summary* out, Verify verify) noexcept {
    if (keyText == nullptr || out == nullptr) return MV_ERR_ARGUMENT;
    // The caller's text may be of any length: bounded here, before anything
    // measures or copies it, so that an overlong one is refused at once.
    const std::string_view key = mv::boundedKeyText(keyText);
    try {
        // Thread-safe and done once; libsodium reads randomness here.
        if (sodium_init() < 0) return MV_ERR_INTERNAL;
        mv::Refusal refusal = mv::Refusal::none;
        const auto manifest = verify(key, &refusal);
        return fill(manifest, refusal, out);
    } catch (...) {
        return MV_ERR_INTERNAL;
    }
}

}  // namespace

extern "C" int mv_verify(const char* key_text, const unsigned char* envelope, size_t envelope_len,
                         mv_summary* out) {
    if (envelope == nullptr && envelope_len != 0) return MV_ERR_ARGUMENT;
    return guarded(key_text, out, [&](std::string_view key, mv::Refusal* why) {
        const std::string_view bytes(reinterpret_cast<const char*>(envelope), envelope_len);
        return mv::verifyEnvelope(key, bytes, why);
    });
}

extern "C" int mv_verify_file(const char* key_text, const char* path, mv_summary* out) {
    if (path == nullptr) return MV_ERR_ARGUMENT;
    return guarded(key_text, out, [&](std::string_view key, mv::Refusal* why) {
        return mv::verifyFile(key, path, why);
    });
}

extern "C" const char* mv_reason(int code) {
    for (int r = static_cast<int>(mv::Refusal::none);
         r <= static_cast<int>(mv::Refusal::geldig_tot); ++r) {
        const auto refusal = static_cast<mv::Refusal>(r);
        if (codeOf(refusal) == code) return mv::refusalText(refusal).data();
    }
    switch (code) {
        case MV_ERR_ARGUMENT: return "missing argument";
        case MV_ERR_INTERNAL: return "internal error";
        default: return "unknown result";
    }
}
