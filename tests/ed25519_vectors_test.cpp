// Published Ed25519 edge cases (tests/vectors/ed25519-edge-cases.txt), run
// through the verifier's own key import and signature check, so that a
// change in which signatures libsodium accepts fails here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/envelope.hpp"

namespace {

struct Vector {
    std::string name, verdict, publicKey, message, signature;
};

std::string fromHex(const std::string& hex) {
    if (hex == "-") return "";
    std::string bytes(hex.size() / 2, '\0');
    std::size_t length = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                       hex.size(), nullptr, &length, nullptr) != 0 ||
        length * 2 != hex.size()) {
        throw std::runtime_error("bad hex: " + hex);
    }
    return bytes;
}

std::vector<Vector> readVectors() {
    std::ifstream in(MV_VECTOR_DIR "/ed25519-edge-cases.txt");
    std::vector<Vector> vectors;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line.substr(0, line.find('#')));
        Vector v;
        fields >> v.name >> v.verdict >> v.publicKey >> v.message >> v.signature;
        vectors.push_back(v);
    }
    return vectors;
}

TEST(Ed25519Vectors, GiveThePinnedVerdicts) {
    const auto vectors = readVectors();
    ASSERT_EQ(vectors.size(), 15u) << "the vector file is incomplete";
    for (const auto& v : vectors) {
        ASSERT_TRUE(v.verdict == "accept" || v.verdict == "refuse") << v.name;
        const auto key = mv::keyFromText(mv::naarB64url(fromHex(v.publicKey)));
        ASSERT_TRUE(key) << v.name << ": every 32-byte key text imports";
        EXPECT_EQ(mv::signatureVerifies(fromHex(v.signature), fromHex(v.message), *key),
                  v.verdict == "accept")
            << v.name;
    }
}

}  // namespace
