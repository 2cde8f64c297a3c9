// manifest-install against hostile files, as an attacker would plant them:
// inputs that would block a run (FIFOs, /proc), a mirror entry swapped for
// a FIFO after the listing, links out of the mirror, a lock file another
// user could hold, a keyring whose limits hide in its comments, a signal
// at the moment a temporary file comes to be, and the leftovers of killed
// runs. Every run here must end within seconds.
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "install_fixture.hpp"

namespace installtest {
namespace {

// Long enough for a loaded machine, far shorter than a hang.
fixture::RunOptions withinSeconds() {
    fixture::RunOptions options;
    options.timeout = std::chrono::seconds(15);
    return options;
}

// An flock held on `path` for the life of this object, as another run (or
// another user) would hold it.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

class Hostile : public InstallTest {
protected:
    void useKeyring(const std::string& text) { dir.write("keyring", text); }
    std::string lockFile() const { return state + ".lock"; }
    std::vector<std::string> entriesOf(const fs::path& directory) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Hostile, NoInputCanHoldTheInstaller) {
    const Release five = release(5);
    // Named as the package, so that its naam matches wherever it stands.
    fs::create_directories(dir.path() / "planted");
    const std::string target = (dir.path() / "planted" / packageName).string();
    // /proc/kmsg blocks in read once the kernel's messages are read; where
    // this user may not read it, another file of /proc stands in.
    const char* proc = ::access("/proc/kmsg", R_OK) == 0 ? "/proc/kmsg" : "/proc/self/mounts";
    const struct {
        const char* input;
        const char* planted;
    } cases[] = {
        {"keyring", "a FIFO"},  {"revocation file", "a FIFO"},
        {"envelope", "a FIFO"}, {"package", "a FIFO"},
        {"keyring", proc},      {"revocation file", proc},
        {"envelope", proc},     {"package", proc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " as " + c.planted);
        const std::string input = c.input;
        const bool fifo = std::string(c.planted) == "a FIFO";
        fs::remove(target);
        if (fifo) {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        } else {
            fs::create_symlink(c.planted, target);
        }
        std::vector<std::string> args = {
            "install",  "-k",       input == "keyring" ? target : keyring,
            "-s",       state,      "--first-install",
            "--series", packageName};
        if (input == "revocation file") args.insert(args.end(), {"-r", target});
        args.push_back(input == "envelope" ? target : five.envelope);
        args.push_back(input == "package" ? target : five.package);
        args.push_back(destination);
        // What a mirror delivers (the package, the envelope) follows a link
        // only inside its directory; the keyring files are the caller's.
        const bool mirrored = input == "envelope" || input == "package";
        const std::string reason =
            input + " '" + target + "' " +
            (fifo       ? "is a FIFO; only a regular file is read as an input"
             : mirrored ? "is a symbolic link that does not stay inside '" +
                              target.substr(0, target.rfind('/')) + "'"
                        : "is on a kernel file system (/proc, /sys or the like); its files are "
                          "never read as an input");
        expectRefused(fixture::runProgram(MV_INSTALL_BINARY, args, withinSeconds()), reason);
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(Hostile, AFifoSwappedIntoTheMirrorAfterTheListingIsRefusedAtOnce) {
    for (const std::string& swapped : {packageName, packageName + ".envelope"}) {
        SCOPED_TRACE(swapped);
        const fs::path mirror = dir.path() / ("mirror-for-" + swapped);
        fs::create_directories(mirror);
        const Release one = release(1);
        fs::copy_file(one.package, mirror / packageName);
        fs::copy_file(one.envelope, mirror / (packageName + ".envelope"));
        const std::vector<std::string> args = {"mirror", "-k", keyring, mirror.string()};
        std::vector<std::string> words =
            shimmed({"MV_SHIM_AT=closedir:1:after:" + std::to_string(SIGSTOP)});
        words.push_back(fs::absolute(MV_INSTALL_BINARY).string());
        words.insert(words.end(), args.begin(), args.end());
        Background run(dir.path(), words);
        ASSERT_TRUE(run.waitUntilStopped());
        fs::remove(mirror / swapped);
        ASSERT_EQ(::mkfifo((mirror / swapped).c_str(), 0600), 0);
        run.resume();
        const Outcome outcome = run.finishWithin(std::chrono::seconds(10));
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_EQ(outcome.out, "refused\t" + packageName + "\t" +
                                   (swapped.ends_with(".envelope") ? "envelope '" : "package '") +
                                   (mirror / swapped).string() +
                                   "' is a FIFO; only a regular file is read as an input\n"
                                   "total\t1\t0\t1\n");
    }
}

// Decided: a link in the mirror is followed only while it stays inside the
// mirror's directory (a pool of its own files under other names); one
// that leaves it (to /proc, to another user's file) is refused.
TEST_F(Hostile, AMirrorFollowsLinksOnlyInsideItsDirectory) {
    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror / "pool");
    fs::create_directories(dir.path() / "outside");
    const auto signedFor = [&](const std::string& naam, const std::string& content) {
        fixture::ManifestFields fields;
        fields.naam = naam;
        fields.sha256 = sha256sumOf(dir.write("outside/" + naam, content));
        fields.volg = 1;
        fields.geldig_tot = farFuture;
        dir.write("mirror/" + naam + ".envelope", oldKey.envelope(fixture::manifestJson(fields)));
    };
    signedFor("TARQ-OS-inside-1.0.pkg", "inside");
    dir.write("mirror/pool/inside", "inside");
    fs::create_symlink("pool/inside", mirror / "TARQ-OS-inside-1.0.pkg");
    signedFor("TARQ-OS-outside-1.0.pkg", "outside");
    fs::create_symlink(dir.path() / "outside" / "TARQ-OS-outside-1.0.pkg",
                       mirror / "TARQ-OS-outside-1.0.pkg");
    signedFor("TARQ-OS-upward-1.0.pkg", "upward");
    fs::create_symlink("../outside/TARQ-OS-upward-1.0.pkg", mirror / "TARQ-OS-upward-1.0.pkg");
    signedFor("TARQ-OS-kmsg-1.0.pkg", "");
    fs::create_symlink("/proc/kmsg", mirror / "TARQ-OS-kmsg-1.0.pkg");

    const Outcome outcome = fixture::runProgram(
        MV_INSTALL_BINARY, {"mirror", "-k", keyring, mirror.string()}, withinSeconds());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const std::string leaves = "' is a symbolic link that does not stay inside '" +
                               mirror.string() + "'; a link is followed only to a file inside it\n";
    const std::string prefix = "\tpackage '" + mirror.string() + "/";
    EXPECT_EQ(outcome.out,
              "ok\tTARQ-OS-inside-1.0.pkg\tvolg 1, signed by 'release key 2026', valid until "
              "2100-01-01T00:00:00Z\n"
              "refused\tTARQ-OS-kmsg-1.0.pkg" +
                  prefix + "TARQ-OS-kmsg-1.0.pkg" + leaves + "refused\tTARQ-OS-outside-1.0.pkg" +
                  prefix + "TARQ-OS-outside-1.0.pkg" + leaves + "refused\tTARQ-OS-upward-1.0.pkg" +
                  prefix + "TARQ-OS-upward-1.0.pkg" + leaves + "total\t4\t1\t3\n");
}

TEST_F(Hostile, ALockAnotherUserCouldHoldIsRefusedWithTheMend) {
    const Release five = release(5);
    const std::string lock = lockFile();
    const std::string shown = "'" + lock + "'";
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "lock file " + shown + " is not a regular file; remove it (rm " + shown + ")"},
        {"a link", [&] { fs::create_symlink(dir.path() / "elsewhere", lock); },
         "lock file " + shown + " is a symbolic link; remove it (rm " + shown + ")"},
        {"another user's, held",
         [&] {
             dir.write(fs::relative(lock, dir.path()), "");
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
             ::chmod(lock.c_str(), 0600);
         },
         "lock file " + shown + " belongs to user 65534, neither to this run's user (" +
             std::to_string(::geteuid()) + ") nor to root"},
        {"readable by all, held",
         [&] {
             dir.write(fs::relative(lock, dir.path()), "");
             ::chmod(lock.c_str(), 0644);
         },
         "lock file " + shown +
             " has mode 0644: other users can open it and hold back every "
             "install; make it private with: chmod 600 " +
             shown},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        c.plant();
        std::optional<HeldLock> held;
        if (fs::is_regular_file(fs::symlink_status(lock))) held.emplace(lock);
        expectRefused(install(five, {"--first-install", "--series", packageName}, withinSeconds()),
                      c.reason);
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(Hostile, TheWaitForTheLockEndsAtItsBoundAndNamesTheHolder) {
    ASSERT_EQ(firstInstall(release(4)).status, 0);
    const Release five = release(5);
    {
        const HeldLock held(lockFile());
        for (const char* seconds : {"0", "1"}) {
            SCOPED_TRACE(seconds);
            const Outcome waited = install(five, {"--lock-wait", seconds}, withinSeconds());
            expectRefused(waited, "lock file '" + lockFile() + "' is still held after " + seconds +
                                      " seconds, by process " + std::to_string(::getpid()) + " ('");
            EXPECT_GE(waited.elapsed, std::chrono::seconds(std::stoi(seconds)));
            EXPECT_LT(waited.elapsed, std::chrono::seconds(std::stoi(seconds) + 5));
        }
    }
    // At the limit and one past it, and what is not a number of seconds.
    for (const char* bad : {"86401", "-1", "1.5", "", "+3", " 3", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        const Outcome refused = install(five, {"--lock-wait", bad});
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("--lock-wait takes whole seconds from 0 to 86400"),
                  std::string::npos)
            << refused.err;
    }
    const Outcome atLimit = install(five, {"--lock-wait", "86400"});
    ASSERT_EQ(atLimit.status, 0) << atLimit.err;
    EXPECT_EQ(slurp(state), stateFor(five));
}

// The signal is raised right after openat created the temporary file
// (through the shim): blocked until the file is registered, it must still
// remove it, and the run ends by that signal (128 + its number).
TEST_F(Hostile, ASignalAsATemporaryFileIsCreatedStillRemovesIt) {
    const struct {
        const char* prefix;
        int signal;
    } cases[] = {
        {".manifest-install-", SIGTERM},
        {".manifest-install-", SIGINT},
        {".manifest-new-", SIGHUP},
        {".manifest-new-", SIGTERM},
    };
    ASSERT_EQ(firstInstall(release(4)).status, 0);
    const std::string installedState = slurp(state);
    const Release five = release(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + strsignal(c.signal));
        Background run(dir.path(), installCommand(five, {},
                                                  {"MV_SHIM_CREATED=" + std::string(c.prefix) +
                                                   ":" + std::to_string(c.signal)}));
        const Outcome outcome = run.finish();
        EXPECT_EQ(outcome.status, 128 + c.signal) << outcome.err;
        EXPECT_EQ(strays(), std::vector<std::string>{});
        EXPECT_EQ(entriesOf(fs::path(state).parent_path()),
                  (std::vector<std::string>{"tool.state", "tool.state.lock"}));
        EXPECT_EQ(slurp(state), installedState);
    }
}

TEST_F(Hostile, TheNextRunRemovesWhatKilledRunsLeftAndNothingElse) {
    ASSERT_EQ(firstInstall(release(4)).status, 0);
    // Killed as the new state is synced (the second fsync, after the
    // copy's): both temporary files are left.
    Background killed(
        dir.path(),
        installCommand(release(5), {}, {"MV_SHIM_AT=fsync:2:before:" + std::to_string(SIGKILL)}));
    EXPECT_EQ(killed.finish().status, 128 + SIGKILL);
    const fs::path stateDir = fs::path(state).parent_path();
    ASSERT_EQ(strays().size(), 1u) << "the killed copy";
    ASSERT_EQ(entriesOf(stateDir).size(), 3u) << "the state, its lock, the killed state";
    // What is not a killed run's of this user: another user's file, one a
    // live run (on another state) holds, and names not made by a run.
    const std::string foreign = dir.write("installed/.manifest-install-00112233445566aa", "x");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    const std::string live = dir.write("installed/.manifest-install-ffeeddccbbaa9988", "x");
    const HeldLock held(live);
    dir.write("installed/.manifest-install-notarun", "x");
    dir.write("installed/.manifest-install-00112233445566AA", "x");
    dir.write("state/.manifest-new-short", "x");
    // 17 hex digits, and a file of this user under a run's name with a
    // second link elsewhere: removing that name would not be removing a
    // leftover (the other link may be what someone keeps).
    dir.write("installed/.manifest-install-00112233445566778", "x");
    dir.write("state/.manifest-new-0011223344556677ab", "x");
    const std::string linked = dir.write("installed/.manifest-install-0123456789abcdef", "x");
    fs::create_hard_link(linked, dir.path() / "kept-elsewhere");
    const std::string linkedState = dir.write("state/.manifest-new-fedcba9876543210", "x");
    fs::create_hard_link(linkedState, dir.path() / "state-kept-elsewhere");

    const Outcome next = install(release(6));
    ASSERT_EQ(next.status, 0) << next.err;
    auto left = strays();
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {
        ".manifest-install-00112233445566778", ".manifest-install-00112233445566AA",
        ".manifest-install-00112233445566aa",  ".manifest-install-0123456789abcdef",
        ".manifest-install-ffeeddccbbaa9988",  ".manifest-install-notarun"};
    // Without root the "foreign" file is this user's own, and stale.
    if (!root) kept.erase(kept.begin() + 2);
    EXPECT_EQ(left, kept);
    EXPECT_EQ(entriesOf(stateDir),
              (std::vector<std::string>{".manifest-new-0011223344556677ab",
                                        ".manifest-new-fedcba9876543210", ".manifest-new-short",
                                        "tool.state", "tool.state.lock"}));
}

// Limits anywhere on a line are honoured or refused, never ignored; the
// grammar's decisions on a byte-order mark, CR LF and tabs.
TEST_F(Hostile, AKeyringLimitIsNeverIgnored) {
    const std::string key = oldKey.publicKeyText();
    const struct {
        const char* name;
        std::string keyring;
        std::string revoked;  // empty: none given
        std::string reason;   // empty: installs
    } cases[] = {
        {"limit after the comment", key + " name not-after=2001-01-01\n", "",
         "line 1: the comment 'name not-after=2001-01-01' mentions a limit; a limit is "
         "written right after the key, as not-before=DATE or not-after=DATE with no spaces"},
        {"limit with spaces", key + " not-after = 2001-01-01\n", "",
         "the comment 'not-after = 2001-01-01' mentions a limit"},
        {"another spelling", key + " release NOT_BEFORE 2099-01-01\n", "", "mentions a limit"},
        // Every dash, space and punctuation mark: tests/keyring_comments.py.
        {"a hyphen U+2010", key + " release not\u2010after=2001-01-01\n", "", "mentions a limit"},
        {"a no-break space", key + " release not\u00A0after=2001-01-01\n", "", "mentions a limit"},
        {"a full stop", key + " release not.after=2001-01-01\n", "", "mentions a limit"},
        {"capitals and U+2011", key + " release NOT\u2011AFTER=2001-01-01\n", "",
         "mentions a limit"},
        {"limit in capitals as an option", key + " Not-After=2001-01-01 name\n", "",
         "unknown option 'Not-After=2001-01-01'"},
        {"a limit on a revocation", key + " name\n", key + " not-after=2001-01-01\n",
         "revocation file '" + (dir.path() / "revoked").string() +
             "' line 1: the revocation's comment 'not-after=2001-01-01' mentions a limit"},
        {"a byte-order mark elsewhere", key + " name\n\xEF\xBB\xBF" + newKey.publicKeyText() + "\n",
         "", "line 2: '\\uFEFF" + newKey.publicKeyText() + "' is not a public key"},
        {"a CR inside a line", key + " na\rme\n", "",
         "line 1: holds the control character '\\r'; only spaces and tabs"},
        {"a byte-order mark at the start", "\xEF\xBB\xBF" + key + " name\n", "", ""},
        {"CR LF line ends", "# keys\r\n" + key + " name\r\n", "", ""},
        {"tabs between words", key + "\tnot-after=2100-01-01\tname\n", "", ""},
        {"an honoured limit, tabs between words", key + "\tnot-after=2001-01-01\tname\n", "",
         "holds no key valid now"},
    };
    const Release five = release(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state);
        fs::remove(destination);  // a first install replaces nothing unasked
        useKeyring(c.keyring);
        std::vector<std::string> extra = {"--first-install", "--series", packageName};
        if (!c.revoked.empty()) {
            extra.push_back("-r");
            extra.push_back(dir.write("revoked", c.revoked));
        }
        const Outcome outcome = install(five, extra);
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        } else {
            expectRefused(outcome, c.reason);
        }
    }
}

}  // namespace
}  // namespace installtest
