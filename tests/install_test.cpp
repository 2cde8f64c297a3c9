// manifest-install install on real signed releases: what it installs, what
// it refuses and why, and the faults of the shell script it replaced: a
// state write that fails after the package is in place, a state file that
// reads as a first install when it is not there to read, and a directory
// taken for the destination.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "install_fixture.hpp"

namespace installtest {
namespace {

using InstallPackage = InstallTest;

TEST_F(InstallPackage, InstallsNewerReleasesAndRecordsThem) {
    const Release five = release(5), six = release(6);
    const Outcome first = firstInstall(five);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "installed " + packageName +
                             " (volg 5, signed by 'release key 2026') as '" + destination + "'\n");
    EXPECT_EQ(slurp(destination), five.content);
    EXPECT_EQ(slurp(state), stateFor(five));

    const Outcome newer = install(six);
    ASSERT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(slurp(destination), six.content);
    EXPECT_EQ(slurp(state), stateFor(six));
    EXPECT_EQ(strays(), std::vector<std::string>{});
    struct stat info;
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(InstallPackage, TheSameReleaseAgainCompletesButAnOlderOneIsRefused) {
    const Release five = release(5), six = release(6);
    ASSERT_EQ(firstInstall(five).status, 0);
    ASSERT_EQ(install(six).status, 0);
    const Outcome again = install(six);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "installed again " + packageName +
                             " (volg 6, signed by 'release key 2026') as '" + destination +
                             "': the release the state already recorded\n");
    expectRefused(install(five), "volg 5 is older: a downgrade or a replay");

    // A second release under a volg already used is not the same release.
    const Release forged = release(6);
    fixture::TempDir other;
    const std::string altered = other.write(packageName, "altered\n");
    fixture::ManifestFields fields;
    fields.naam = packageName;
    fields.sha256 = sha256sumOf(altered);
    fields.volg = 6;
    fields.geldig_tot = farFuture;
    const std::string envelope =
        other.write(packageName + ".envelope", oldKey.envelope(fixture::manifestJson(fields)));
    expectRefused(fixture::runProgram(MV_INSTALL_BINARY, {"install", "-k", keyring, "-s", state,
                                                          envelope, altered, destination}),
                  "with another sha256 is a different release under a used volg");
    EXPECT_EQ(slurp(destination), six.content);
    EXPECT_EQ(slurp(state), stateFor(six));
}

// The old script's scenarios, each refused with the file and the rule named.
TEST_F(InstallPackage, RefusesWhatItsEnvelopeDoesNotAllow) {
    const Release five = release(5);
    ASSERT_EQ(firstInstall(five).status, 0);
    const Release expired = release(9, oldKey, longAgo);
    expectRefused(install(expired), "expired at 2001-09-09T01:46:40Z (geldig_tot 1000000000)");

    const Release wrongName = release(10, oldKey, farFuture, "TARQ-OS-other-1.0.pkg");
    expectRefused(install(wrongName),
                  "is for 'TARQ-OS-other-1.0.pkg', not for the package '" + packageName + "'");

    Release tampered = release(11);
    dir.write(fs::relative(tampered.package, dir.path()), "evil\n");
    expectRefused(install(tampered), "has SHA-256 " + sha256sumOf(tampered.package) +
                                         ", but the envelope '" + tampered.envelope + "' says");

    const Release forged = release(12, fixture::Signer(8));
    expectRefused(install(forged), "is not signed by any key the keyring '" + keyring + "'");

    Release broken = release(13);
    dir.write(fs::relative(broken.envelope, dir.path()), "not an envelope");
    expectRefused(install(broken), "is refused at the format stage");

    EXPECT_EQ(slurp(destination), five.content);
    EXPECT_EQ(slurp(state), stateFor(five));
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(InstallPackage, ExpiryIsJudgedInUtcAsPythonReadsIt) {
    // A geldig_tot an hour ago, shown as Python's datetime writes it.
    const std::int64_t hourAgo = static_cast<std::int64_t>(::time(nullptr)) - 3600;
    const Outcome python = fixture::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import datetime,sys; print(datetime.datetime.fromtimestamp(int(sys.argv[1]), "
         "datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'))",
         std::to_string(hourAgo)});
    ASSERT_EQ(python.status, 0) << python.err;
    const Release stale = release(3, oldKey, hourAgo);
    expectRefused(install(stale, {"--first-install", "--series", packageName}),
                  "expired at " + python.out.substr(0, python.out.size() - 1));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(InstallPackage, InstallsTheBytesItHashedWhateverHappensToTheOriginalMeanwhile) {
    // The run is held once it has the lock, its package already open; then
    // the original is swapped for another file, or rewritten in place.
    const Release five = release(5);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "swapped by rename");
        fs::remove_all(state);
        fs::remove_all(destination);
        dir.write(fs::relative(five.package, dir.path()), five.content);
        Background run(dir.path(),
                       installCommand(five, {"--first-install", "--series", packageName},
                                      {"MV_SHIM_AT=flock:1:after:" + std::to_string(SIGSTOP)}));
        ASSERT_TRUE(run.waitUntilStopped());
        if (inPlace) {
            std::ofstream(five.package, std::ios::binary | std::ios::in) << "evil";
        } else {
            const std::string swap = dir.write("swap", "evil\n");
            fs::rename(swap, five.package);
        }
        run.resume();
        const Outcome outcome = run.finish();
        if (inPlace) {
            // The bytes read were not the signed ones: refused, nothing installed.
            expectRefused(outcome, "has SHA-256");
            EXPECT_FALSE(fs::exists(destination));
            EXPECT_FALSE(fs::exists(state));
        } else {
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(slurp(destination), five.content);
        }
        EXPECT_EQ(strays(), std::vector<std::string>{});
    }
}

TEST_F(InstallPackage, AMissingStateIsAFirstInstallOnlyWhenSaidSo) {
    const Release five = release(5);
    expectRefused(install(five), "state file '" + state + "' does not exist; give --first-install");
    EXPECT_FALSE(fs::exists(destination));
    ASSERT_EQ(firstInstall(five).status, 0);
    // Once there, the state counts whatever the option says.
    expectRefused(install(release(4), {"--first-install", "--series", packageName}),
                  "volg 4 is older");
}

// Each way the state cannot be read refuses before anything is installed.
TEST_F(InstallPackage, AStateThatCannotBeReadRefusesAndIsNeverAFirstInstall) {
    const Release five = release(5);
    const struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"dangling symbolic link", [&] { fs::create_symlink(dir.path() / "nowhere", state); },
         "state file '" + state + "' is a symbolic link"},
        {"link to a real state",
         [&] {
             dir.write("elsewhere", stateFor(five));
             fs::create_symlink(dir.path() / "elsewhere", state);
         },
         "is a symbolic link"},
        {"directory", [&] { fs::create_directory(state); }, "is not a regular file"},
        {"empty", [&] { dir.write("state/tool.state", ""); }, "is not a state file"},
        {"a bare number, as the old script wrote it", [&] { dir.write("state/tool.state", "4\n"); },
         "is not a state file"},
        {"negative volg",
         [&] {
             dir.write("state/tool.state",
                       "manifest-install state 1\nvolg -4\nsha256 " + std::string(64, 'a') + "\n");
         },
         "line 2 is not 'volg N'"},
        {"uppercase hash",
         [&] {
             dir.write("state/tool.state",
                       "manifest-install state 1\nvolg 4\nsha256 " + std::string(64, 'A') + "\n");
         },
         "line 3 is not 'sha256 HEX'"},
        {"too large", [&] { dir.write("state/tool.state", std::string(100000, '\n')); },
         "is larger than 2048 bytes"},
        {"2048 bytes: read", [&] { dir.write("state/tool.state", std::string(2048, '\n')); },
         "is not a state file"},
        {"2049 bytes", [&] { dir.write("state/tool.state", std::string(2049, '\n')); },
         "is larger than 2048 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        c.make();
        expectRefused(install(five, {"--first-install", "--series", packageName}), c.reason);
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(InstallPackage, AMissingStateDirectoryRefusesBeforeInstalling) {
    fs::remove_all(dir.path() / "state");
    expectRefused(install(release(5), {"--first-install", "--series", packageName}),
                  "cannot open state directory '" + (dir.path() / "state").string() + "'");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

// A file system of our own for the state, so a write can really fail:
// read-only, or full. Needs root, as the test machines run.
class StateOnItsOwnFileSystem : public InstallTest {
protected:
    void SetUp() override {
        mountPoint = dir.path() / "state";
        if (::mount("mv-test", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
    }
    fs::path mountPoint;
    bool mounted = false;
};

TEST_F(StateOnItsOwnFileSystem, AReadOnlyStateDirectoryRefusesAndInstallsNothing) {
    const Release five = release(5), six = release(6);
    ASSERT_EQ(firstInstall(five).status, 0);
    ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    expectRefused(install(six), "cannot create a temporary file in the directory '" +
                                    mountPoint.string() + "': Read-only file system");
    EXPECT_EQ(slurp(destination), five.content);
    EXPECT_EQ(slurp(state), stateFor(five));
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(StateOnItsOwnFileSystem, AFullStateDirectoryRefusesAndInstallsNothing) {
    const Release five = release(5), six = release(6);
    ASSERT_EQ(firstInstall(five).status, 0);
    // Fill every block: the temporary state file can be created, not written.
    {
        std::ofstream filler(mountPoint / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    expectRefused(install(six), "No space left on device");
    EXPECT_EQ(slurp(destination), five.content);
    EXPECT_EQ(slurp(state), stateFor(five));
    EXPECT_EQ(strays(), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(mountPoint)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "tool.state" || name == "tool.state.lock" || name == "filler") << name;
    }
    // Room again: the same release now installs.
    fs::remove(mountPoint / "filler");
    ASSERT_EQ(install(six).status, 0);
    EXPECT_EQ(slurp(destination), six.content);
}

TEST_F(InstallPackage, OnlyARegularFileOrNothingIsReplaced) {
    const Release five = release(5);
    const struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"directory", [&] { fs::create_directory(destination); }, "is a directory"},
        {"symbolic link", [&] { fs::create_symlink(dir.path() / "target", destination); },
         "is a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(destination.c_str(), 0600), 0); },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination);
        c.make();
        expectRefused(install(five, {"--first-install", "--series", packageName}),
                      "destination '" + destination + "' " + c.reason);
        EXPECT_FALSE(fs::exists(state)) << "nothing recorded";
        if (fs::is_directory(destination)) {
            EXPECT_TRUE(fs::is_empty(destination));
        }
        EXPECT_FALSE(fs::exists(dir.path() / "target"));
    }
}

TEST_F(InstallPackage, NeverInstallsOverItsOwnStateOrLock) {
    const Release five = release(5), six = release(6);
    ASSERT_EQ(firstInstall(five).status, 0);
    // The same directory reached under another name is still the same one.
    fs::create_directory_symlink(dir.path() / "state", dir.path() / "alias");
    for (const std::string& target :
         {state, state + ".lock", (dir.path() / "alias/tool.state").string()}) {
        SCOPED_TRACE(target);
        std::vector<std::string> args = installArgs(six);
        args.back() = target;
        expectRefused(fixture::runProgram(MV_INSTALL_BINARY, args),
                      "is the state file or its lock");
        EXPECT_EQ(slurp(state), stateFor(five));
    }
}

TEST_F(InstallPackage, CommandLineErrorsExitTwo) {
    const Release five = release(5);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"install"},
             {"install", "-k", keyring, five.envelope, five.package, destination},
             {"install", "-k", keyring, "-s", state, five.envelope, five.package},
             {"install", "--nope", "-k", keyring, "-s", state, five.envelope, five.package,
              destination},
             {"mirror", "-k", keyring}}) {
        const Outcome run = fixture::runProgram(MV_INSTALL_BINARY, args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        // Without a command, the overview; otherwise one message.
        EXPECT_TRUE(run.err.starts_with(args.empty() ? "usage: " : "manifest-install: "))
            << run.err;
    }
    const Outcome misspelt = fixture::runProgram(MV_INSTALL_BINARY, {"instal"});
    EXPECT_EQ(misspelt.err,
              "manifest-install: unknown command 'instal'; did you mean 'install'?\n"
              "Try 'manifest-install --help'.\n");
    const Outcome version = fixture::runProgram(MV_INSTALL_BINARY, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("manifest-install ")) << version.out;
}

// A package larger than the 1 MiB read buffer and of no multiple of it,
// signed with the sha256 sha256sum gives: installed, and the same bytes.
// Read again with every second long read cut short in the middle (the
// shim): a regular file alone short-reads only at its end.
TEST_F(InstallPackage, HashesPackagesEndingInAShortReadAsSha256sumDoes) {
    std::int64_t volg = 0;
    for (const bool split : {false, true}) {
        for (const std::size_t size : {(3u << 19) + 7, (1u << 20) + 1, (3u << 20) - 1}) {
            SCOPED_TRACE(std::to_string(size) + (split ? ", reads cut short" : ""));
            const fs::path where = dir.path() / ("odd-" + std::to_string(++volg));
            fs::create_directories(where);
            Release odd;
            odd.volg = volg;
            odd.content = fixture::seededBytes(size, 11);
            odd.package = dir.write(fs::relative(where / packageName, dir.path()), odd.content);
            fixture::ManifestFields fields;
            fields.naam = packageName;
            fields.sha256 = sha256sumOf(odd.package);
            fields.volg = odd.volg;
            fields.geldig_tot = farFuture;
            odd.envelope = dir.write(fs::relative(where / (packageName + ".envelope"), dir.path()),
                                     oldKey.envelope(fixture::manifestJson(fields)));
            fixture::RunOptions options;
            if (split) options.prefix = shimmed({"MV_SHIM_SPLIT_READS=65536"});
            const Outcome installed = install(
                odd,
                odd.volg == 1 ? std::vector<std::string>{"--first-install", "--series", packageName}
                              : std::vector<std::string>{},
                options);
            EXPECT_EQ(installed.status, 0) << installed.err;
            EXPECT_EQ(sha256sumOf(destination), fields.sha256);
        }
    }
}

// The envelope and the package given the wrong way round are named as such
// (a command-line error), not refused as an envelope too large.
TEST_F(InstallPackage, NamesAnEnvelopeAndAPackageGivenTheWrongWayRound) {
    const Release five = release(5);
    const Outcome run = fixture::runProgram(
        MV_INSTALL_BINARY,
        {"install", "-k", keyring, "-s", state, five.package, five.envelope, destination});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("manifest-install: arguments in the wrong order: '" +
                                    five.envelope + "' is an envelope and '" + five.package +
                                    "' is not; give them as: manifest-install install ... "
                                    "ENVELOPE PACKAGE DEST\n"))
        << run.err;
    EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace installtest
