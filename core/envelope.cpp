#include "core/envelope.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file.hpp"
#include "core/text.hpp"

namespace mv {
namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

bool signatureVerifies(std::string_view signature, std::string_view message, const Key& key) {
    // The C call reads exactly 64 signature bytes: any other length is a
    // rejection, and must never reach it.
    if (signature.size() != crypto_sign_BYTES) return false;
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.bytes.data()) == 0;
}

std::optional<Bytes> uitB64url(std::string_view text) {
    std::string padded(text);
    std::replace(padded.begin(), padded.end(), '-', '+');
    std::replace(padded.begin(), padded.end(), '_', '/');
    while (padded.size() % 4 != 0) padded.push_back('=');

    // libsodium's decoder takes every byte from 0x80 up as a digit, so the
    // alphabet is enforced here; "=" placement and pad bits are left to it.
    if (!std::all_of(padded.begin(), padded.end(), isBase64Character)) return std::nullopt;
    // No ignore set, and no end pointer: any input left unconsumed fails.
    Bytes decoded(padded.size() / 4 * 3 + 1, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                          padded.data(), padded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    decoded.resize(length);
    return decoded;
}

std::string naarB64url(std::string_view bytes) {
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
    text.pop_back();  // the terminating NUL
    return text;
}

std::string Key::text() const {
    return naarB64url(view());
}

std::string_view boundedKeyText(const char* text) {
    return {text, ::strnlen(text, maxKeyTextLength + 1)};
}

std::optional<Key> keyFromText(std::string_view text) {
    if (text.size() > maxKeyTextLength) return std::nullopt;
    const auto decoded = uitB64url(text);
    if (!decoded || decoded->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    Key key{};
    std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
    return key;
}

std::optional<EnvelopeParts> splitEnvelope(std::string_view file, Refusal* why) {
    const auto refused = [why](Refusal refusal) {
        note(why, refusal);
        return std::nullopt;
    };
    if (file.empty() || file.size() > maxEnvelopeBytes) return refused(Refusal::size);
    if (!isUtf8(file)) return refused(Refusal::encoding);
    const std::vector<std::string_view> delen = splitAt(trimSpace(file), '.');
    if (delen.size() != 2) return refused(Refusal::format);
    auto signature = uitB64url(delen[1]);
    if (!signature) return refused(Refusal::base64);
    auto payload = uitB64url(delen[0]);
    if (!payload) return refused(Refusal::base64);
    return EnvelopeParts{delen[0], std::move(*payload), std::move(*signature)};
}

std::optional<Bytes> openEnvelope(std::string_view file, const Key& key, Refusal* why) {
    auto parts = splitEnvelope(file, why);
    if (!parts) return std::nullopt;
    // The message is the first segment's text as written, "=" included;
    // the decoded payload is never what is signed.
    if (!signatureVerifies(parts->signature, parts->signedText, key)) {
        note(why, Refusal::signature);
        return std::nullopt;
    }
    return std::move(parts->payload);
}

}  // namespace mv
