// manifest-install run as a real process on real files: a publisher's key
// pairs from fixed seeds, releases signed with them, a keyring, a state file
// and a destination in a directory of the test's own. Hashes in envelopes
// come from sha256sum, which we did not write.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/file.hpp"
#include "support/background.hpp"
#include "support/fixture.hpp"
#include "support/run.hpp"

namespace installtest {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::slurp;

// Far ahead and long past, for geldig_tot and key windows.
inline constexpr std::int64_t farFuture = 4102444800;  // 2100-01-01
inline constexpr std::int64_t longAgo = 1000000000;    // 2001-09-09 01:46:40 UTC

inline const std::string packageName = "TARQ-OS-tool-1.0.pkg";

// sha256sum's verdict on the file at `path`.
inline std::string sha256sumOf(const std::string& path) {
    const Outcome run = fixture::runProgram("/usr/bin/sha256sum", {path});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, 64);
}

using fixture::shimmed;

// A release: its package and envelope on disk.
struct Release {
    std::string package;
    std::string envelope;
    std::string content;
    std::int64_t volg = 0;
};

using fixture::Background;

class InstallTest : public ::testing::Test {
protected:
    InstallTest() {
        fs::create_directories(dir.path() / "state");
        fs::create_directories(dir.path() / "installed");
        state = (dir.path() / "state" / "tool.state").string();
        destination = (dir.path() / "installed" / "tool.pkg").string();
        keyring = dir.write("keyring", oldKey.publicKeyText() + " release key 2026\n");
    }

    // Release `volg`: a package of its own content in its own directory,
    // signed by `by`.
    Release release(std::int64_t volg, const fixture::Signer& by,
                    std::int64_t geldigTot = farFuture, const std::string& naam = packageName) {
        return signedFile(packageName, naam, volg,
                          "release " + std::to_string(volg) + "\n" + std::string(4096, 'x'), by,
                          geldigTot);
    }
    // The file `fileName` holding `content`, in a directory of its own, and
    // its envelope for `naam` and `volg`.
    Release signedFile(const std::string& fileName, const std::string& naam, std::int64_t volg,
                       const std::string& content, const fixture::Signer& by,
                       std::int64_t geldigTot = farFuture) {
        const fs::path where = dir.path() / (fileName + "-" + std::to_string(volg));
        fs::create_directories(where);
        Release made;
        made.volg = volg;
        made.content = content;
        made.package = dir.write(fs::relative(where / fileName, dir.path()), content);
        fixture::ManifestFields fields;
        fields.naam = naam;
        fields.sha256 = sha256sumOf(made.package);
        fields.volg = volg;
        fields.geldig_tot = geldigTot;
        made.envelope = dir.write(fs::relative(where / (fileName + ".envelope"), dir.path()),
                                  by.envelope(fixture::manifestJson(fields)));
        return made;
    }
    Release release(std::int64_t volg) { return release(volg, oldKey); }

    std::vector<std::string> installArgs(const Release& r, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"install", "-k", keyring, "-s", state};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {r.envelope, r.package, destination});
        return args;
    }
    Outcome install(const Release& r, std::vector<std::string> extra = {},
                    const fixture::RunOptions& options = {}) {
        return fixture::runProgram(MV_INSTALL_BINARY, installArgs(r, std::move(extra)), options);
    }
    // The whole command line of a run in the background, through the shim
    // with `settings`.
    std::vector<std::string> installCommand(const Release& r, std::vector<std::string> extra,
                                            const std::vector<std::string>& settings) {
        std::vector<std::string> words = shimmed(settings);
        words.push_back(fs::absolute(MV_INSTALL_BINARY).string());
        const auto args = installArgs(r, std::move(extra));
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
    Outcome firstInstall(const Release& r) {
        return install(r, {"--first-install", "--series", packageName});
    }

    // Runs the test-clock installer with `args`, its clock the file "clock"
    // of the test's directory, while this test holds the state's lock; once
    // the run waits there, sets the clock to `later` and lets the lock go.
    // How the run ended.
    Outcome installAfterWaitingForTheLock(const std::vector<std::string>& args,
                                          std::int64_t later) {
        const mv::Descriptor lock(
            ::open((state + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(lock.get(), LOCK_EX), 0);
        std::vector<std::string> words = fixture::withClock(dir.path() / "clock");
        words.push_back(MV_INSTALL_TESTCLOCK);
        words.insert(words.end(), args.begin(), args.end());
        Background run(dir.path(), words);
        EXPECT_TRUE(run.stillRunningAfter(std::chrono::milliseconds(300)));
        dir.write("clock", std::to_string(later) + "\n");
        EXPECT_EQ(::flock(lock.get(), LOCK_UN), 0);
        return run.finish();
    }

    // Asserts a refusal: status 1, nothing on stdout, one line on stderr
    // containing `reason`.
    static void expectRefused(const Outcome& outcome, const std::string& reason) {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(reason), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("manifest-install: ")) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
    }

    // The state file as the installer writes it for `r`, bound to `series`
    // (by default the package's own naam, as a first install binds it).
    std::string stateFor(const Release& r, const std::string& series = packageName) {
        return "manifest-install state 2\nvolg " + std::to_string(r.volg) + "\nsha256 " +
               sha256sumOf(r.package) + "\nnaam " + packageName + "\nseries " + series + "\n";
    }

    // Everything in the destination's directory but the destination.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(destination).parent_path())) {
            if (entry.path() != destination) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    const fixture::TempDir dir;
    const fixture::Signer oldKey{42};
    const fixture::Signer newKey{43};
    std::string keyring, state, destination;
};

}  // namespace installtest
