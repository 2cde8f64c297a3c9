// The secret key file parser against hostile files. The sealed file is
// written from the documented format with libsodium's own calls
// (fixture::sealedKeyFile, small Argon2id limits, so the table runs in a
// moment), which also checks that the format document and the parser agree.
#include "sign/keyfile.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "cli/failure.hpp"
#include "core/envelope.hpp"
#include "support/fixture.hpp"

namespace {

constexpr const char* passphraseText = "correct horse";

std::string b64(const unsigned char* bytes, std::size_t size) {
    return mv::naarB64url({reinterpret_cast<const char*>(bytes), size});
}

using fixture::SealedFile;

SealedFile sealedFile(unsigned long long opslimit = 1, std::size_t memlimit = 8192) {
    return fixture::sealedKeyFile(passphraseText, 7, opslimit, memlimit);
}

// The decoded key's public text, or the refusal's message.
std::string decode(const std::string& text, const char* passphrase = passphraseText,
                   bool passphraseGiven = false) {
    sign::KeyPair pair;
    try {
        sign::decodeKeyFile(
            text, [&](sign::Passphrase& into) { into.append(passphrase); }, passphraseGiven, pair);
    } catch (const cli::Failure& failure) {
        return failure.what();
    }
    return pair.publicKeyText();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(KeyFile, DecodesTheDocumentedSealedFormat) {
    const SealedFile file = sealedFile();
    EXPECT_EQ(decode(file.text), file.publicKey);
}

TEST(KeyFile, RefusesHostileSealedFiles) {
    const SealedFile file = sealedFile();
    const SealedFile other = sealedFile(2);
    const std::string changed = "wrong passphrase, or the key file was changed";
    const auto sealedLine = file.text.substr(file.text.find("sealed-seed: "));
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"opslimit raised within range", replaced(file.text, "opslimit: 1", "opslimit: 2"),
         changed},
        {"memlimit raised within range", replaced(file.text, "memlimit: 8192", "memlimit: 16384"),
         changed},
        {"opslimit zero", replaced(file.text, "opslimit: 1", "opslimit: 0"),
         "malformed key file: opslimit out of range"},
        {"opslimit above the cap", replaced(file.text, "opslimit: 1", "opslimit: 5"),
         "malformed key file: opslimit out of range"},
        {"memlimit below the minimum", replaced(file.text, "memlimit: 8192", "memlimit: 8191"),
         "malformed key file: memlimit out of range"},
        {"memlimit above the cap", replaced(file.text, "memlimit: 8192", "memlimit: 1073741825"),
         "malformed key file: memlimit out of range"},
        {"memlimit not a number", replaced(file.text, "memlimit: 8192", "memlimit: 8192k"),
         "malformed key file: memlimit out of range"},
        {"public line of another key", replaced(file.text, file.publicKey, std::string(43, 'A')),
         changed},
        {"sealed seed truncated",
         replaced(file.text, sealedLine, sealedLine.substr(0, sealedLine.size() - 4) + "\n"),
         "malformed key file: bad sealed-seed"},
        {"sealed seed of another file's limits",
         replaced(file.text, sealedLine, other.text.substr(other.text.find("sealed-seed: "))),
         changed},
        {"no sealed seed", replaced(file.text, sealedLine, ""),
         "malformed key file: expected sealed-seed"},
        {"content after the seed", file.text + "x\n",
         "malformed key file: unexpected content at the end"},
        {"fields out of order", replaced(file.text, "kdf: argon2id\n", ""),
         "malformed key file: expected kdf"},
        {"another kdf", replaced(file.text, "kdf: argon2id", "kdf: scrypt"),
         "malformed key file: unknown kdf 'scrypt'"},
        {"no header", file.text.substr(1), "not a manifest-sign secret key file"},
        {"a public key file", file.publicKey + "\n", "not a manifest-sign secret key file"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.message) << c.what;
    EXPECT_EQ(decode(file.text, "wrong"), changed);
}

TEST(KeyFile, RefusesHostileUnsealedFiles) {
    unsigned char seed[crypto_sign_SEEDBYTES] = {9}, pk[crypto_sign_PUBLICKEYBYTES],
                  sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    const std::string text = "manifest-sign secret key\nversion: 1\npublic: " + b64(pk, sizeof pk) +
                             "\nkdf: none\nseed: " + b64(seed, sizeof seed) + "\n";
    EXPECT_EQ(decode(text), b64(pk, sizeof pk));
    EXPECT_EQ(decode(replaced(text, b64(pk, sizeof pk), std::string(43, 'A'))),
              "malformed key file: the public key does not match the seed");
    EXPECT_EQ(decode(replaced(text, b64(seed, sizeof seed), b64(seed, 31))),
              "malformed key file: bad seed");
    EXPECT_EQ(decode(text, passphraseText, true),
              "the key is not sealed, but a passphrase was given; use the sealed key, or sign "
              "without --passphrase-file");
}

}  // namespace
