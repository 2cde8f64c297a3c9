// Ed25519 key pairs and the secret key file (format: docs/key-file.md).
//
// The file holds the 32-byte seed, either sealed with XChaCha20-Poly1305
// under a key derived from a passphrase by Argon2id (salt and limits stored
// in the file), or, only on request, in the clear. The public key is stored
// beside it and checked against the seed on every load.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/envelope.hpp"
#include "sign/secret.hpp"

namespace sign {

// Whatever makes the publisher's Ed25519 signatures: a key pair in memory,
// or an agent that holds the secret key.
class SigningKey {
public:
    virtual ~SigningKey() = default;
    // The public key as the verifier takes it: base64url, 43 characters.
    virtual std::string publicKeyText() const = 0;
    // The 64-byte pure Ed25519 signature of `message`.
    virtual std::string sign(std::string_view message) const = 0;
};

struct KeyPair : SigningKey {
    Secret<crypto_sign_SEEDBYTES> seed;
    Secret<crypto_sign_SECRETKEYBYTES> secretKey;
    mv::Key publicKey;

    std::string publicKeyText() const override;
    std::string sign(std::string_view message) const override;
};

// The 64-byte signature of `message` under a 64-byte libsodium secret key.
std::string signWith(const unsigned char* secretKey, std::string_view message);

// A new key pair from the system's random source.
void generateKeyPair(KeyPair& pair);

// Capacity enough for any key file, sealed or not.
inline constexpr std::size_t maxKeyFileBytes = 4096;

// Appends the content of a key file for `pair` to `content`; sealed under
// `passphrase` unless it is null.
void encodeKeyFile(const KeyPair& pair, const Passphrase* passphrase, SecretText& content);

// The public key a key file's content names, read without unlocking it
// (decodeKeyFile checks it against the seed).
mv::Key storedPublicKey(std::string_view content);

// How often a publisher at the terminal may type the passphrase of a
// sealed key before the run ends.
inline constexpr int passphraseTries = 3;

// Loads a key file's content into `pair`. `askPassphrase` is called only
// when the file is sealed, and again after a wrong passphrase, up to
// passphraseTries times in all, unless `passphraseGiven` (the publisher gave
// one: it cannot change, and an unsealed file is refused, since a sealed key
// was expected). Throws Failure for a malformed file or a wrong passphrase.
void decodeKeyFile(std::string_view content, const std::function<void(Passphrase&)>& askPassphrase,
                   bool passphraseGiven, KeyPair& pair);

}  // namespace sign
