// A test with a directory of its own and an unsealed key pair in it, made by
// the real `manifest-sign keygen`: the start of most signer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "run.hpp"

namespace fixture {

class KeyedTest : public ::testing::Test {
protected:
    void SetUp() override {
        key = (dir.path() / "release.sec").string();
        const Outcome made = runSigner({"keygen", "-s", key, "--unencrypted"});
        ASSERT_EQ(made.status, 0) << made.err;
        publicKey = made.out.substr(0, 43);
    }

    const TempDir dir;
    std::string key;        // the secret key file
    std::string publicKey;  // its public key, as the verifier takes it
};

}  // namespace fixture
