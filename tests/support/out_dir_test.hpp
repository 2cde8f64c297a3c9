// A keyed signer test with an empty output directory, and the helpers the
// tests of many packages and of the agent share.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/keyed_test.hpp"
#include "support/run.hpp"

namespace fixture {

class OutDirTest : public KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        out = (dir.path() / "out").string();
        std::filesystem::create_directory(out);
    }
    std::string package(const std::string& name, const std::string& content) const {
        return dir.write(name, content);
    }
    // manifest-sign with `args`, then --volg 3 --geldig-tot 4.
    static Outcome signWith(std::vector<std::string> args, const RunOptions& options = {}) {
        args.insert(args.end(), {"--volg", "3", "--geldig-tot", "4"});
        return runSigner(args, options);
    }
    std::vector<std::string> outNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(out)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The summary manifest-verify prints for an envelope of `name`.
    static std::string summary(const std::string& name, const std::string& content) {
        return "naam=" + name + "\nsha256=" + sha256Hex(content) + "\nvolg=3\ngeldig_tot=4\n";
    }

    std::string out;
};

}  // namespace fixture
