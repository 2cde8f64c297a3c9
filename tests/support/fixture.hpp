// Test fixtures made from fixed seeds: key pairs, base64url text, signed
// envelopes and manifests. Ed25519 signatures are deterministic, so every
// fixture is the same bytes on every run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fixture {

// Base64url without padding, the form keys and segments are written in.
std::string b64url(std::string_view bytes);

// Standard base64 with padding.
std::string b64(std::string_view bytes);

// SHA-256 of `content` as 64 lowercase hex digits (libsodium's, not the
// signer's OpenSSL).
std::string sha256Hex(std::string_view content);

// `size` bytes from the fixed seed `seed`: packages larger than the
// programs' 1 MiB read buffer and of no multiple of it, so the last read
// is a short one after full ones.
std::string seededBytes(std::size_t size, unsigned seed);

class Signer {
public:
    // The key pair derived from a 32-byte seed filled with `seedByte`.
    explicit Signer(unsigned char seedByte);

    std::string publicKeyText() const { return b64url(publicKeyBytes()); }
    std::string_view publicKeyBytes() const {
        return {reinterpret_cast<const char*>(publicKey_.data()), publicKey_.size()};
    }
    // The 64-byte detached signature of `message`.
    std::string sign(std::string_view message) const;
    // payload-segment "." signature-segment, the signature made over the
    // payload segment's text.
    std::string envelope(std::string_view payload) const;

private:
    std::array<unsigned char, 32> publicKey_{};
    std::array<unsigned char, 64> secretKey_{};
};

// The signer most tests use (seed 7).
const Signer& testSigner();

// A secret key file sealed under `passphrase`, written from the format
// docs/key-file.md describes with libsodium's own calls (not the signer's),
// for the seed whose byte i is i * `seedStep`; small Argon2id limits by
// default, so that unlocking it takes a moment. Its text and public key.
struct SealedFile {
    std::string text;
    std::string publicKey;
};
SealedFile sealedKeyFile(const std::string& passphrase, unsigned char seedStep = 7,
                         unsigned long long opslimit = 1, std::size_t memlimit = 8192);

struct ManifestFields {
    std::string naam = "TARQ-OS-editor-2.4.1.pkg";
    std::string sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::int64_t volg = 42;
    std::int64_t geldig_tot = 1767225600;
};

// A manifest JSON text with the five keys in their usual order.
std::string manifestJson(const ManifestFields& fields = {});

// The summary the verifier prints for `fields`.
std::string summaryFor(const ManifestFields& fields = {});

}  // namespace fixture
