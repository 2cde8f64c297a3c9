// The C interface of libmanifest-verify, on the same core as the command.
// No exception crosses it: every call catches everything and reports
// MV_ERR_INTERNAL.
#include <sodium.h>

#include <cstring>
#include <vector>

#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "include/manifest-verify.h"

namespace {

// The rules keep naam to 52 characters and sha256 to 64: both always fit.
int fill(const std::optional<mv::Manifest>& manifest, mv::Refusal refusal, mv_summary* out) {
    if (!manifest) return refusal == mv::Refusal::none ? MV_ERR_INTERNAL : mv::rowOf(refusal).code;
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
int guardedRun(mv_summary* out, Verify verify) noexcept {
    if (out == nullptr) return MV_ERR_ARGUMENT;
    try {
        // Thread-safe and done once; libsodium reads randomness here.
        if (sodium_init() < 0) return MV_ERR_INTERNAL;
        mv::Refusal refusal = mv::Refusal::none;
        const auto manifest = verify(&refusal);
        return fill(manifest, refusal, out);
    } catch (...) {
        return MV_ERR_INTERNAL;
    }
}

template <typename Verify>
int guarded(const char* keyText, mv_summary* out, Verify verify) noexcept {
    if (keyText == nullptr) return MV_ERR_ARGUMENT;
    // The caller's text may be of any length: bounded here, before anything
    // measures or copies it, so that an overlong one is refused at once.
    const std::string_view key = mv::boundedKeyText(keyText);
    return guardedRun(out, [&](mv::Refusal* why) { return verify(key, why); });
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

extern "C" int mv_verify_any_key(const char* const* key_texts, size_t key_count,
                                 const unsigned char* envelope, size_t envelope_len,
                                 mv_summary* out, size_t* key_index) {
    if ((key_texts == nullptr && key_count != 0) || (envelope == nullptr && envelope_len != 0)) {
        return MV_ERR_ARGUMENT;
    }
    for (size_t i = 0; i < key_count; ++i) {
        if (key_texts[i] == nullptr) return MV_ERR_ARGUMENT;
    }
    size_t verifiedBy = 0;
    const int code = guardedRun(out, [&](mv::Refusal* why) -> std::optional<mv::Manifest> {
        std::vector<std::string_view> keys;
        keys.reserve(key_count);
        for (size_t i = 0; i < key_count; ++i) keys.push_back(mv::boundedKeyText(key_texts[i]));
        const std::string_view bytes(reinterpret_cast<const char*>(envelope), envelope_len);
        auto verified = mv::verifyEnvelopeUnderAny(keys, bytes, why);
        if (!verified) return std::nullopt;
        verifiedBy = verified->keyIndex;
        return std::move(verified->manifest);
    });
    if (code == MV_OK && key_index != nullptr) *key_index = verifiedBy;
    return code;
}

extern "C" const char* mv_reason(int code) {
    for (const auto& row : mv::refusalTable) {
        if (row.code == code) return row.text.data();
    }
    switch (code) {
        case MV_ERR_ARGUMENT: return "missing argument";
        case MV_ERR_INTERNAL: return "internal error";
        default: return "unknown result";
    }
}
