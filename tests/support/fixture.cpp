#include "fixture.hpp"

#include <sodium.h>

#include <random>
#include <stdexcept>

#include "core/envelope.hpp"
#include "sign/signing.hpp"

namespace fixture {

std::string b64url(std::string_view bytes) {
    return mv::naarB64url(bytes);
}

std::string b64(std::string_view bytes) {
    std::string text = mv::naarB64url(bytes);
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text.push_back('=');
    return text;
}

std::string seededBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string sha256Hex(std::string_view content) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

Signer::Signer(unsigned char seedByte) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    std::array<unsigned char, 32> seed;
    seed.fill(seedByte);
    crypto_sign_seed_keypair(publicKey_.data(), secretKey_.data(), seed.data());
}

std::string Signer::sign(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey_.data());
    return signature;
}

std::string Signer::envelope(std::string_view payload) const {
    return sign::signEnvelope(payload, secretKey_.data());
}

const Signer& testSigner() {
    static const Signer signer(7);
    return signer;
}

std::string manifestJson(const ManifestFields& fields) {
    return R"({"soort":"pkg-manifest","naam":")" + fields.naam + R"(","sha256":")" + fields.sha256 +
           R"(","volg":)" + std::to_string(fields.volg) + R"(,"geldig_tot":)" +
           std::to_string(fields.geldig_tot) + "}";
}

std::string summaryFor(const ManifestFields& fields) {
    return "naam=" + fields.naam + "\nsha256=" + fields.sha256 +
           "\nvolg=" + std::to_string(fields.volg) +
           "\ngeldig_tot=" + std::to_string(fields.geldig_tot) + "\n";
}

SealedFile sealedKeyFile(const std::string& passphrase, unsigned char seedStep,
                         unsigned long long opslimit, std::size_t memlimit) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES],
        sk[crypto_sign_SECRETKEYBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) {
        seed[i] = static_cast<unsigned char>(i * seedStep);
    }
    crypto_sign_seed_keypair(pk, sk, seed);
    const auto text64 = [](const unsigned char* bytes, std::size_t size) {
        return b64url({reinterpret_cast<const char*>(bytes), size});
    };
    unsigned char salt[crypto_pwhash_SALTBYTES] = {1, 2, 3};
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {4, 5, 6};
    std::string text = "manifest-sign secret key\nversion: 1\npublic: " + text64(pk, sizeof pk) +
                       "\nkdf: argon2id\nopslimit: " + std::to_string(opslimit) +
                       "\nmemlimit: " + std::to_string(memlimit) +
                       "\nsalt: " + text64(salt, sizeof salt) +
                       "\nnonce: " + text64(nonce, sizeof nonce) + "\n";
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    if (crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(), salt, opslimit,
                      memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("crypto_pwhash failed");
    }
    unsigned char sealed[sizeof seed + crypto_aead_xchacha20poly1305_ietf_ABYTES];
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, nullptr, seed, sizeof seed,
                                               reinterpret_cast<const unsigned char*>(text.data()),
                                               text.size(), nullptr, nonce, key);
    text += "sealed-seed: " + text64(sealed, sizeof sealed) + "\n";
    return {text, text64(pk, sizeof pk)};
}

}  // namespace fixture
