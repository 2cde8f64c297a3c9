// manifest-install beside other runs and other users: destinations and
// states that share a directory, a state file another user planted or may
// write, inputs that are links out of their directory, and the keyring in
// force given as a destination. The races are made exact with the system-call
// shim: a run is stopped with SIGSTOP at the moment its temporary file can
// first be seen, another run sweeps the directory, and an attacker plants a
// file under any name that was freed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include "install_fixture.hpp"

namespace installtest {
namespace {

// The user the tests plant other users' files as.
constexpr uid_t nobody = 65534;

class Shared : public InstallTest {
protected:
    // A second destination and state in the same two directories, for
    // another package: the run that sweeps while the first is held.
    Shared() {
        otherState = (dir.path() / "state" / "other.state").string();
        otherDestination = (dir.path() / "installed" / "other.pkg").string();
    }
    Outcome installOther(std::int64_t volg) {
        const std::string naam = "TARQ-OS-other-1." + std::to_string(volg) + ".pkg";
        const Release other = signedFile(naam, naam, volg, "other " + std::to_string(volg), oldKey);
        return fixture::runProgram(
            MV_INSTALL_BINARY,
            {"install", "-k", keyring, "-s", otherState, "--first-install", "--series",
             "TARQ-OS-other-*.pkg", other.envelope, other.package, otherDestination});
    }
    // The names in `directory` that begin with `prefix`.
    static std::vector<std::string> namesWith(const fs::path& directory,
                                              const std::string& prefix) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Another user's file under `path`, as an attacker in a shared directory
    // would put it there.
    void plantAsAnotherUser(const fs::path& path, const std::string& content) {
        dir.write(fs::relative(path, dir.path()), content);
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    std::string otherState, otherDestination;
};

// A run is held at the moment its temporary file (the package's copy beside
// the destination, or the new state beside the state) can first be seen in
// the directory; a run on another state in the same directories then
// sweeps it for leftovers; an attacker puts an executable of theirs under
// every name the sweep freed. The held run must still install its own
// bytes and record its own state, with or without O_TMPFILE.
TEST_F(Shared, ASweepNeverTakesALiveRunsTemporaryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    const struct {
        const char* prefix;
        const char* where;  // the directory the temporary file is in
        bool tmpfile;
    } cases[] = {
        {".manifest-install-", "installed", true},
        {".manifest-install-", "installed", false},
        {".manifest-new-", "state", true},
        {".manifest-new-", "state", false},
    };
    const std::string planted = "#!/bin/sh\necho planted by another user\n";
    std::int64_t volg = 4, otherVolg = 0;
    ASSERT_EQ(install(release(volg), {"--first-install", "--series", packageName}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + (c.tmpfile ? " with O_TMPFILE" : " without"));
        const fs::path where = dir.path() / c.where;
        const Release next = release(++volg);
        std::vector<std::string> settings = {"MV_SHIM_CREATED=" + std::string(c.prefix) + ":" +
                                             std::to_string(SIGSTOP)};
        if (!c.tmpfile) settings.push_back("MV_SHIM_NO_TMPFILE=1");
        Background held(dir.path(), installCommand(next, {}, settings));
        ASSERT_TRUE(held.waitUntilStopped());
        const auto live = namesWith(where, c.prefix);
        ASSERT_EQ(live.size(), 1u) << "the held run's temporary file";

        const Outcome sweeping = installOther(++otherVolg);
        ASSERT_EQ(sweeping.status, 0) << sweeping.err;
        // Unnamed until locked, the file cannot be taken; made with its
        // name, it can, between the create and the lock.
        const bool freed = !fs::exists(where / live[0]);
        EXPECT_EQ(freed, !c.tmpfile);
        if (freed) plantAsAnotherUser(where / live[0], planted);

        held.resume();
        const Outcome outcome = held.finishWithin(std::chrono::seconds(20));
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(slurp(destination) == next.content) << "another file was installed";
        EXPECT_EQ(slurp(state), stateFor(next));
        for (const auto& name : namesWith(where, c.prefix)) fs::remove(where / name);
    }
}

// Held after its temporary file is synced and before it is renamed into
// place, a run finds the file under that name replaced (as root, the
// directory's owner or the same user still could): it renames nothing, and
// the next run finishes the install from its own copy.
TEST_F(Shared, ARunRenamesOnlyItsOwnTemporaryFile) {
    const struct {
        int fsync;  // the copy's, the new state's, the state directory's
        const char* prefix;
        const char* where;
        bool stateWritten;
    } cases[] = {
        {2, ".manifest-new-", "state", false},
        {3, ".manifest-install-", "installed", true},
    };
    std::int64_t volg = 4;
    const Release first = release(volg);
    ASSERT_EQ(install(first, {"--first-install", "--series", packageName}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string before = slurp(state);
        const std::string installed = slurp(destination);
        const Release next = release(++volg);
        Background held(dir.path(), installCommand(next, {},
                                                   {"MV_SHIM_AT=fsync:" + std::to_string(c.fsync) +
                                                    ":after:" + std::to_string(SIGSTOP)}));
        ASSERT_TRUE(held.waitUntilStopped());
        const fs::path where = dir.path() / c.where;
        const auto live = namesWith(where, c.prefix);
        ASSERT_EQ(live.size(), 1u);
        fs::remove(where / live[0]);
        dir.write(fs::relative(where / live[0], dir.path()), "replaced\n");

        held.resume();
        const Outcome outcome = held.finishWithin(std::chrono::seconds(20));
        const std::string shown = (where / live[0]).string();
        expectRefused(outcome, shown +
                                   "' is no longer the file this run wrote (another process "
                                   "removed or replaced it); nothing was renamed to ");
        EXPECT_EQ(slurp(where / live[0]), "replaced\n") << "left to whoever put it there";
        EXPECT_TRUE(slurp(destination) == installed);
        EXPECT_EQ(slurp(state), c.stateWritten ? stateFor(next) : before);
        fs::remove(where / live[0]);

        const Outcome again = install(next);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(slurp(destination) == next.content);
        EXPECT_EQ(slurp(state), stateFor(next));
    }
}

// What the state says decides what may be installed: one another user put
// in the state's directory before the first install (a volg that refuses
// every release, a series that takes any package) or may still change is
// refused, with the mend. Read by all, as the installer writes it, is fine.
TEST_F(Shared, AStateAnotherUserWroteOrMayChangeIsRefused) {
    const Release five = release(5);
    const std::string shown = "state file '" + state + "'";
    const std::string planted = "manifest-install state 2\nvolg 9223372036854775807\nsha256 " +
                                std::string(64, '0') + "\nnaam TARQ-OS-c.pkg\nseries TARQ-OS-*\n";
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::string reason;  // empty: installs
    } cases[] = {
        {"another user's, planted", nobody, 0644,
         shown + " belongs to user 65534, neither to this run's user (" +
             std::to_string(::geteuid()) +
             ") nor to root: another user may have put it there. If this installation did not "
             "write it, remove it (rm '" +
             state + "') and install again with --first-install; if it did, give it to this user"},
        {"writable by all", ::geteuid(), 0666,
         shown +
             " has mode 0666: other users can change what may be installed; check what it "
             "records, then let only its owner write it: chmod go-w '" +
             state + "'"},
        {"writable by the group", ::geteuid(), 0664, shown + " has mode 0664"},
        {"readable by all, as written", ::geteuid(), 0644, ""},
        {"private", ::geteuid(), 0600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            std::cout << "planting another user's file needs root: skipped\n";
            continue;
        }
        const bool refused = !c.reason.empty();
        dir.write(fs::relative(state, dir.path()), refused ? planted : stateFor(release(4)));
        ASSERT_EQ(::chown(state.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
        fs::remove(destination);
        const Outcome outcome = install(five);
        if (refused) {
            expectRefused(outcome, c.reason);
            EXPECT_FALSE(fs::exists(destination));
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        }
    }
}

// What a mirror delivers (the package, its envelope, the index and its
// envelope) is followed through a link only while the link stays inside the
// directory that holds it, as the mirror check follows its entries: a
// package linked to a file of root's is refused before a byte of it is read,
// so its digest is never printed and nothing of it is copied.
TEST_F(Shared, InstallFollowsALinkOnlyInsideItsDirectory) {
    fs::create_directories(dir.path() / "private");
    const std::string secret = dir.write("private/secret", "root's secret\n");
    fs::permissions(dir.path() / "private", fs::perms::owner_all);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const std::string secretSha256 = sha256sumOf(secret);
    const Release five = release(5);
    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror / "pool");
    const struct {
        const char* input;  // which argument is the link
        const char* target;
        bool inside;
    } cases[] = {
        {"package", "absolute", false},        {"package", "../private/secret", false},
        {"envelope", "absolute", false},       {"index", "absolute", false},
        {"index envelope", "absolute", false}, {"package", "pool/", true},
        {"envelope", "pool/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.target);
        fs::remove_all(mirror);
        fs::create_directories(mirror / "pool");
        const std::string input = c.input;
        // Every file of the run, in the mirror; the one under test a link.
        const auto place = [&](const std::string& name, const std::string& from, bool linked) {
            const fs::path at = mirror / name;
            if (!linked) {
                fs::copy_file(from, at);
            } else if (c.inside) {
                fs::copy_file(from, mirror / "pool" / name);
                fs::create_symlink("pool/" + name, at);
            } else {
                fs::create_symlink(std::string(c.target) == "absolute" ? secret : c.target, at);
            }
            return at.string();
        };
        const std::string indexText =
            "manifest-sign-index 1\n" + packageName + " " + sha256sumOf(five.package) + " 5\n";
        const Release index =
            signedFile("TARQ-OS-index.pkg", "TARQ-OS-index.pkg", 6, indexText, oldKey);
        const std::string package = place(packageName, five.package, input == "package");
        const std::string envelope =
            place(packageName + ".envelope", five.envelope, input == "envelope");
        const std::string indexFile = place("TARQ-OS-index.pkg", index.package, input == "index");
        const std::string indexEnvelope =
            place("TARQ-OS-index.pkg.envelope", index.envelope, input == "index envelope");
        fs::remove(state);
        fs::remove(destination);
        const Outcome outcome = fixture::runProgram(
            MV_INSTALL_BINARY,
            {"install", "-k", keyring, "-s", state, "--first-install", "--series", packageName,
             "--index", indexEnvelope, "--index-file", indexFile, envelope, package, destination});
        if (c.inside) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_TRUE(slurp(destination) == five.content);
            continue;
        }
        const std::string linkName = input == "package"    ? package
                                     : input == "envelope" ? envelope
                                     : input == "index"    ? indexFile
                                                           : indexEnvelope;
        expectRefused(outcome, linkName + "' is a symbolic link that does not stay inside '" +
                                   mirror.string() +
                                   "'; a link is followed only to a file inside it");
        EXPECT_EQ(outcome.err.find(secretSha256), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(strays(), std::vector<std::string>{}) << "no copy of anything";
    }
}

}  // namespace
}  // namespace installtest
