// examples/verified-install, the pipeline script users copy, on real signed
// packages: it installs only what the manifest allows, refuses replays,
// downgrades, expired manifests and the wrong package, and installs the
// copy it hashed even when the original is swapped afterwards.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::slurp;

// GoogleTest builds a fresh fixture for each test, so keys, packages and the recorded volg never
// carry over from one test to another. SetUp lays out the inputs, envelopeFor signs a manifest,
// install runs the script on it, and expectRefused checks a refusal.
class VerifiedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        keyFile = dir.write("release.pub", publisher.publicKeyText() + "\n");
        package = dir.write("TARQ-OS-tool-1.0.pkg", "version one\n");
        // Only the directory is made. The state file itself stays absent until an install
        // succeeds, which RefusesTheWrongPackage checks.
        state = (dir.path() / "state" / "tool.volg").string();
        fs::create_directories(dir.path() / "state");
        fs::create_directories(dir.path() / "installed");
        destination = (dir.path() / "installed" / "tool.pkg").string();
        fs::create_directories(dir.path() / "bin");
    }
    // An envelope for `content` under the name of `package`.
    std::string envelopeFor(const std::string& content, std::int64_t volg,
                            std::int64_t geldigTot = 4102444800,
                            const std::string& naam = "TARQ-OS-tool-1.0.pkg") {
        fixture::ManifestFields fields;
        fields.naam = naam;
        fields.sha256 = fixture::sha256Hex(content);
        fields.volg = volg;
        fields.geldig_tot = geldigTot;
        // Each call writes to the same name, so an envelope has to be installed before the next
        // one is made.
        return dir.write("release.envelope", publisher.envelope(fixture::manifestJson(fields)));
    }
    Outcome install(const std::string& envelope, const std::string& target = "") {
        fixture::RunOptions options;
        const std::string verifierDir = fs::path(fixture::verifierPath()).parent_path().string();
        // The test's own bin directory comes first in PATH, so a program placed there shadows the
        // system one; the swap test depends on this order.
        options.prefix = {
            "env", "PATH=" + (dir.path() / "bin").string() + ":" + verifierDir + ":/usr/bin:/bin"};
        return fixture::runProgram("/bin/sh",
                                   {MV_SOURCE_DIR "/examples/verified-install", keyFile, envelope,
                                    target.empty() ? package : target, state, destination},
                                   options);
    }
    // A refusal is exit status 1 with the reason on stderr and nothing on stdout. The reason is
    // matched as a substring, so a refusal on other grounds fails the test.
    void expectRefused(const Outcome& outcome, const std::string& reason) {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(reason), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }

    const fixture::TempDir dir;
    const fixture::Signer publisher{42};
    std::string keyFile, package, state, destination;
};

TEST_F(VerifiedInstall, InstallsNewerReleasesAndRecordsTheirVolg) {
    // No state file exists yet, so this also covers a first install.
    const Outcome first = install(envelopeFor("version one\n", 5));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(slurp(destination), "version one\n");
    EXPECT_EQ(slurp(state), "5\n");

    dir.write("TARQ-OS-tool-1.0.pkg", "version two\n");
    const Outcome newer = install(envelopeFor("version two\n", 6));
    ASSERT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(slurp(destination), "version two\n");
    EXPECT_EQ(slurp(state), "6\n");
}

TEST_F(VerifiedInstall, RefusesReplaysDowngradesAndExpiredManifests) {
    ASSERT_EQ(install(envelopeFor("version one\n", 5)).status, 0);
    expectRefused(install(envelopeFor("version one\n", 5)), "not newer than 5");
    expectRefused(install(envelopeFor("version one\n", 4)), "not newer than 5");
    // Volg 9 is above the recorded 5, so only the expiry can cause this refusal.
    expectRefused(install(envelopeFor("version one\n", 9, 2)), "expired");
    // A refused manifest must not move the record: had 9 been stored, releases 6 to 8 would be
    // turned away later.
    EXPECT_EQ(slurp(state), "5\n");
}

TEST_F(VerifiedInstall, RefusesTheWrongPackage) {
    // The content equals that of the signed package, so the hash matches and only the name
    // differs.
    const std::string other = dir.write("TARQ-OS-other-1.0.pkg", "version one\n");
    expectRefused(install(envelopeFor("version one\n", 5), other),
                  "for TARQ-OS-tool-1.0.pkg, not for TARQ-OS-other-1.0.pkg");
    expectRefused(install(envelopeFor("something else\n", 5)), "the manifest says");
    // Signed by another Signer than the one whose public key is in keyFile.
    const std::string forged =
        dir.write("forged.envelope", fixture::Signer(8).envelope(fixture::manifestJson()));
    expectRefused(install(forged), "does not verify");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(state));
    // Finds files under any other name, such as a partial copy, that the check on destination
    // would miss.
    for (const auto& entry : fs::directory_iterator(dir.path() / "installed")) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(VerifiedInstall, InstallsTheCopyItHashedWhenTheOriginalIsSwapped) {
    // sha256sum runs on the private copy; this one first swaps the original.
    const std::string wrapper =
        dir.write("bin/sha256sum", "#!/bin/sh\nprintf 'evil\\n' > '" + package +
                                       "'\nexec /usr/bin/sha256sum \"$@\"\n");
    // The shell runs a program found through PATH only if it is executable.
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const Outcome outcome = install(envelopeFor("version one\n", 5));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Shows that the wrapper ran. Without this check, a script that never called it would pass the
    // next line too.
    EXPECT_EQ(slurp(package), "evil\n") << "the swap happened";
    EXPECT_EQ(slurp(destination), "version one\n");
}

}  // namespace
