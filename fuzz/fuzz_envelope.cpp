// The whole verification of an envelope held in memory, under a fixed key.
// The first input byte picks the mode: even, the rest is an envelope file as
// an attacker would write it (almost always stopped by the signature); odd,
// the rest is a payload that is signed here with the fixed test key, so the
// manifest stage behind the signature is reached too.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "contract.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "sign/signing.hpp"

namespace {

struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    std::string text;

    TestKey() {
        fuzz::require(sodium_init() >= 0);
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
        seed.fill(42);
        crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
        text = mv::naarB64url({reinterpret_cast<const char*>(publicKey.data()), publicKey.size()});
    }

    std::string envelope(std::string_view payload) const {
        return sign::signEnvelope(payload, secretKey.data());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TestKey key;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool signHere = (data[0] & 1) != 0;
    const std::string envelope = signHere ? key.envelope(rest) : std::string(rest);
    const auto summary = mv::verdictFor(key.text, envelope);
    if (summary) fuzz::requireSummary(*summary);
    // Whatever is signed here and fits the file limit must give the same
    // verdict as the manifest stage alone.
    if (signHere && envelope.size() <= 4095) {
        fuzz::require(summary.has_value() == mv::readManifest(rest).has_value());
    }
    return 0;
}
