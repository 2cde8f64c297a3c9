/*
 * Turns an Ed25519 key pair into the text of a secret key file and back, and makes signatures with
 * it. encodeKeyFile writes one line per field in a fixed order and Fields reads them back in that
 * same order, so a change on one side needs its match on the other. Of the secrets, only the seed
 * is stored: derivePair computes both keys from it on every load, and decodeKeyFile compares the
 * result with the stored public key. A sealed seed is encrypted together with a check on all the
 * bytes before its line, so writer and reader must agree on exactly those bytes.
 */
#include "sign/keyfile.hpp"

#include <charconv>

#include "cli/failure.hpp"
#include "core/envelope.hpp"

namespace sign {

using cli::Failure;
using cli::quote;
namespace {

// Compared byte for byte by Fields and part of what a sealed file authenticates, so any change
// here makes existing key files unreadable.
constexpr std::string_view header = "manifest-sign secret key\nversion: 1\n";

// Limits accepted from a key file: a file must not be able to make loading
// it take gigabytes or hours.
constexpr unsigned long long maxOpslimit = crypto_pwhash_OPSLIMIT_SENSITIVE;
constexpr std::size_t maxMemlimit = crypto_pwhash_MEMLIMIT_SENSITIVE;
// What new files use: Argon2id at libsodium's "moderate" level.
constexpr unsigned long long newOpslimit = crypto_pwhash_OPSLIMIT_MODERATE;
// Both new values must stay within the bounds unseal passes to parseLimit, or files written here
// could not be loaded. Changing them leaves older files readable, since each sealed file carries
// its own limits.
constexpr std::size_t newMemlimit = crypto_pwhash_MEMLIMIT_MODERATE;

std::string b64url(const unsigned char* bytes, std::size_t size) {
    return mv::naarB64url({reinterpret_cast<const char*>(bytes), size});
}

// Decodes straight into `out`, so no copy of a seed is left elsewhere.
void decodeExactly(std::string_view text, unsigned char* out, std::size_t size, const char* field) {
    std::size_t length = 0;
    // With no end pointer given, libsodium refuses text it cannot decode to the last character,
    // and also text that would overfill `out`. Text that is too short still decodes, so the length
    // is compared as well: 42 characters give at most 31 bytes where a 32-byte field needs 43.
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        length != size) {
        throw Failure(std::string("malformed key file: bad ") + field);
    }
}

// Reads only the seed and overwrites both keys, so the seed must be filled in first. The same seed
// gives the same pair each time.
void derivePair(KeyPair& pair) {
    crypto_sign_seed_keypair(pair.publicKey.bytes.data(), pair.secretKey.data(), pair.seed.data());
}

// The same passphrase, salt and limits give the same key, which is why loading passes the values
// from the file and not the current defaults.
void deriveSealingKey(Secret<crypto_aead_xchacha20poly1305_ietf_KEYBYTES>& key,
                      const Passphrase& passphrase, const unsigned char* salt,
                      unsigned long long opslimit, std::size_t memlimit) {
    const auto text = passphrase.view();
    if (crypto_pwhash(key.data(), key.size(), text.data(), text.size(), salt, opslimit, memlimit,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw Failure("cannot derive the key from the passphrase: out of memory");
    }
}

// The file's fields in their fixed order, after the header.
class Fields {
public:
    // Keeps a view, not a copy: the content must outlive this object and every value next()
    // returns.
    explicit Fields(std::string_view content) : rest_(content) {
        if (!rest_.starts_with(header)) throw Failure("not a manifest-sign secret key file");
        rest_.remove_prefix(header.size());
    }
    // The value of the next line, which must be "name: value".
    std::string_view next(std::string_view name) {
        const std::size_t end = rest_.find('\n');
        const std::string_view line = rest_.substr(0, end);
        // A last line without its newline is refused too. For "kdf: none\n", next("kdf") finds the
        // newline at 9, returns "none" and moves on by 10 bytes. The name is tested before the
        // separator, so substr never starts past the end of the line.
        if (end == std::string_view::npos || !line.starts_with(name) ||
            line.substr(name.size(), 2) != ": ") {
            throw Failure("malformed key file: expected " + std::string(name));
        }
        consumed_ += end + 1;
        rest_.remove_prefix(end + 1);
        return line.substr(name.size() + 2);
    }
    // Content after the last field would be covered by no check, so it is refused rather than
    // ignored.
    void expectEnd() const {
        if (!rest_.empty()) throw Failure("malformed key file: unexpected content at the end");
    }
    // Everything read so far, header included.
    std::size_t consumed() const { return header.size() + consumed_; }

private:
    std::string_view rest_;
    std::size_t consumed_ = 0;
};

// Both bounds are allowed values. from_chars skips no spaces, takes no sign for these unsigned
// types and reports overflow as an error; the test on `end` refuses trailing characters, as in
// "12x", where it stops at the "x".
template <typename Number>
Number parseLimit(std::string_view text, Number low, Number high, const char* field) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        throw Failure(std::string("malformed key file: ") + field + " out of range");
    }
    return value;
}

// Fills in only the seed of `pair`; decodeKeyFile derives the rest. The calls to next() must keep
// the order of the lines in the file.
void unseal(Fields& fields, std::string_view content,
            const std::function<void(Passphrase&)>& askPassphrase, bool passphraseGiven,
            KeyPair& pair) {
    const auto opslimit = parseLimit<unsigned long long>(
        fields.next("opslimit"), crypto_pwhash_OPSLIMIT_MIN, maxOpslimit, "opslimit");
    const auto memlimit = parseLimit<std::size_t>(
        fields.next("memlimit"), crypto_pwhash_MEMLIMIT_MIN, maxMemlimit, "memlimit");
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt;
    decodeExactly(fields.next("salt"), salt.data(), salt.size(), "salt");
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
    decodeExactly(fields.next("nonce"), nonce.data(), nonce.size(), "nonce");
    // Must be taken after the nonce and before the sealed seed is read: it then ends with the
    // newline of the nonce line, exactly the text encodeKeyFile had written when it encrypted.
    const std::string_view authenticated = content.substr(0, fields.consumed());
    std::array<unsigned char, crypto_sign_SEEDBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES>
        sealed;
    decodeExactly(fields.next("sealed-seed"), sealed.data(), sealed.size(), "sealed-seed");
    // The whole file is checked before the first question, so nobody types a passphrase for a
    // malformed one.
    fields.expectEnd();

    // A given passphrase would only fail the same way again, so it gets one try. Each round pays
    // for a full key derivation.
    for (int tries = passphraseGiven ? 1 : passphraseTries; tries > 0; --tries) {
        Passphrase passphrase;
        askPassphrase(passphrase);
        Secret<crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key;
        deriveSealingKey(key, passphrase, salt.data(), opslimit, memlimit);
        // The lines before the sealed seed are authenticated with it, so no
        // field can be changed without the passphrase.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                pair.seed.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                reinterpret_cast<const unsigned char*>(authenticated.data()), authenticated.size(),
                nonce.data(), key.data()) == 0) {
            return;
        }
    }
    // A failed decryption looks the same for either cause, so the message names both.
    throw Failure("wrong passphrase, or the key file was changed");
}

}  // namespace

std::string KeyPair::publicKeyText() const {
    return publicKey.text();
}

std::string KeyPair::sign(std::string_view message) const {
    return signWith(secretKey.data(), message);
}

std::string signWith(const unsigned char* secretKey, std::string_view message) {
    // An Ed25519 signature has a fixed length, so the string is sized beforehand and no length is
    // asked back.
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey);
    return signature;
}

void generateKeyPair(KeyPair& pair) {
    randombytes_buf(pair.seed.data(), pair.seed.size());
    derivePair(pair);
}

// `content` must be empty on entry: all of its text is authenticated when sealing, and the reader
// expects the header at its very start.
void encodeKeyFile(const KeyPair& pair, const Passphrase* passphrase, SecretText& content) {
    content.append(header);
    content.append("public: " + pair.publicKeyText() + "\n");
    if (passphrase == nullptr) {
        content.append("kdf: none\nseed: ");
        // Encoded straight into the guarded text: no other copy of the seed.
        const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
        // This length includes the terminating NUL: a 32-byte seed gives 43 characters, so 44.
        const std::size_t encoded = sodium_base64_encoded_len(pair.seed.size(), variant);
        char* at = content.extend(encoded);
        sodium_bin2base64(at, encoded, pair.seed.data(), pair.seed.size(), variant);
        content.shrink(content.view().size() - 1);  // the terminating NUL
        content.append("\n");
        return;
    }
    // Fresh for every file, so the same passphrase yields a different sealing key each time.
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt;
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce;
    randombytes_buf(salt.data(), salt.size());
    randombytes_buf(nonce.data(), nonce.size());
    content.append("kdf: argon2id\nopslimit: " + std::to_string(newOpslimit) + "\nmemlimit: " +
                   std::to_string(newMemlimit) + "\nsalt: " + b64url(salt.data(), salt.size()) +
                   "\nnonce: " + b64url(nonce.data(), nonce.size()) + "\n");

    Secret<crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key;
    deriveSealingKey(key, *passphrase, salt.data(), newOpslimit, newMemlimit);
    std::array<unsigned char, crypto_sign_SEEDBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES>
        sealed;
    // Taken while the nonce line is the last one written, and used before the next append adds the
    // sealed seed.
    const std::string_view authenticated = content.view();
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data(), nullptr, pair.seed.data(), pair.seed.size(),
        reinterpret_cast<const unsigned char*>(authenticated.data()), authenticated.size(), nullptr,
        nonce.data(), key.data());
    content.append("sealed-seed: " + b64url(sealed.data(), sealed.size()) + "\n");
}

// Reads with a Fields of its own and stops after the first line, so the rest of the file goes
// unchecked here.
mv::Key storedPublicKey(std::string_view content) {
    Fields fields(content);
    mv::Key stored;
    decodeExactly(fields.next("public"), stored.bytes.data(), stored.bytes.size(), "public");
    return stored;
}

void decodeKeyFile(std::string_view content, const std::function<void(Passphrase&)>& askPassphrase,
                   bool passphraseGiven, KeyPair& pair) {
    Fields fields(content);
    const mv::Key stored = storedPublicKey(content);
    // storedPublicKey advanced only its own reader, so this one must step over the line too.
    fields.next("public");
    const std::string_view kdf = fields.next("kdf");
    if (kdf == "none") {
        // A publisher who gives a passphrase expects a sealed key: an
        // unsealed one in its place was swapped in or is the wrong file.
        if (passphraseGiven) {
            throw Failure(
                "the key is not sealed, but a passphrase was given; use the sealed key, "
                "or sign without --passphrase-file");
        }
        decodeExactly(fields.next("seed"), pair.seed.data(), pair.seed.size(), "seed");
        fields.expectEnd();
    } else if (kdf == "argon2id") {
        unseal(fields, content, askPassphrase, passphraseGiven, pair);
    } else {
        throw Failure("malformed key file: unknown kdf " + quote(kdf));
    }
    derivePair(pair);
    // An unsealed file has no authentication tag, so this comparison is what ties its public key
    // to its seed. When it throws, `pair` is already filled in and must not be used.
    if (pair.publicKey != stored) {
        throw Failure("malformed key file: the public key does not match the seed");
    }
}

}  // namespace sign
