// manifest-install under the two things a shell script could not survive:
// two runs at once, and a crash at any step. The system-call shim holds a
// run at an exact call (SIGSTOP) or ends it there (SIGKILL); the other run,
// or a fresh one, then does its worst.
#include <signal.h>

#include <cctype>

#include "install_fixture.hpp"

namespace installtest {
namespace {

class Concurrent : public InstallTest {
protected:
    void SetUp() override {
        four = release(4);
        five = release(5);
        six = release(6);
        const Outcome first = firstInstall(four);
        ASSERT_EQ(first.status, 0) << first.err;
    }
    std::string held(const char* when) {
        return std::string("MV_SHIM_AT=flock:1:") + when + ":" + std::to_string(SIGSTOP);
    }
    Release four, five, six;
};

// The older run has passed every check of its envelope and is about to
// lock when the newer one installs: it must then refuse, not undo it.
TEST_F(Concurrent, AnOlderRunHeldBeforeTheLockCannotUndoANewerInstall) {
    Background older(dir.path(), installCommand(five, {}, {held("before")}));
    ASSERT_TRUE(older.waitUntilStopped());
    const Outcome newer = install(six);
    ASSERT_EQ(newer.status, 0) << newer.err;
    older.resume();
    expectRefused(older.finish(), "records volg 6 (sha256 " + sha256sumOf(six.package) +
                                      "); volg 5 is older: a downgrade or a replay");
    EXPECT_EQ(slurp(destination), six.content);
    EXPECT_EQ(slurp(state), stateFor(six));
}

// The older run holds the lock: the newer waits for it, then installs over.
TEST_F(Concurrent, ANewerRunWaitsForTheLockAndEndsOnTop) {
    Background older(dir.path(), installCommand(five, {}, {held("after")}));
    ASSERT_TRUE(older.waitUntilStopped());
    fixture::TempDir logs;
    Background newer(logs.path(), installCommand(six, {}, {}));
    EXPECT_TRUE(newer.stillRunningAfter(std::chrono::milliseconds(300)))
        << "the newer run must wait for the lock";
    EXPECT_EQ(slurp(destination), four.content);
    older.resume();
    const Outcome olderDone = older.finish();
    EXPECT_EQ(olderDone.status, 0) << olderDone.err;
    const Outcome newerDone = newer.finish();
    EXPECT_EQ(newerDone.status, 0) << newerDone.err;
    EXPECT_EQ(slurp(destination), six.content);
    EXPECT_EQ(slurp(state), stateFor(six));
}

// The calls of an install from release 5 to release 6, in order: the lock,
// the copy made durable (fsync 1), the state's temporary file (fsync 2) and
// rename (renameat 1), the state's directory (fsync 3), the package's
// rename (renameat 2), its directory (fsync 4).
struct CrashPoint {
    const char* name;
    const char* at;
    bool stateWritten;  // the state records six from this point on
    bool installed;     // the destination holds six from this point on
};
const CrashPoint crashPoints[] = {
    {"after the lock", "flock:1:after", false, false},
    {"after the copy is durable", "fsync:1:after", false, false},
    {"before the state is renamed", "renameat:1:before", false, false},
    {"after the state write", "renameat:1:after", true, false},
    {"before the package is renamed", "renameat:2:before", true, false},
    {"after the package is renamed", "renameat:2:after", true, true},
    {"before the directory sync", "fsync:4:before", true, true},
    {"after the directory sync", "fsync:4:after", true, true},
};

class Crash : public Concurrent, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(Crash, LeavesTheOldOrTheNewReleaseAndAFreshRunFinishesWithoutADowngrade) {
    const Outcome crashed =
        fixture::runProgram(MV_INSTALL_BINARY, installArgs(six),
                            {.prefix = shimmed({std::string("MV_SHIM_AT=") + GetParam().at + ":" +
                                                std::to_string(SIGKILL)})});
    ASSERT_EQ(crashed.status, 128 + SIGKILL) << crashed.err;

    // Whole files only: the old release or the new one, and a state that
    // records one of them.
    const std::string installed = slurp(destination);
    EXPECT_TRUE(installed == four.content || installed == six.content) << installed.substr(0, 20);
    const std::string recorded = slurp(state);
    EXPECT_TRUE(recorded == stateFor(four) || recorded == stateFor(six)) << recorded;
    // The state never lags behind what is installed.
    if (installed == six.content) {
        EXPECT_EQ(recorded, stateFor(six));
    }
    EXPECT_EQ(recorded == stateFor(six), GetParam().stateWritten);
    EXPECT_EQ(installed == six.content, GetParam().installed);

    // An older release offered now is refused whenever the newer one got as
    // far as the state; before that, it may go in, being newer than four.
    const Outcome older = install(five);
    if (recorded == stateFor(six)) {
        expectRefused(older, "volg 5 is older");
        EXPECT_EQ(slurp(destination), installed);
    } else {
        EXPECT_EQ(older.status, 0) << older.err;
    }
    // The same envelope again completes the install.
    const Outcome again = install(six);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(destination), six.content);
    EXPECT_EQ(slurp(state), stateFor(six));
}

void PrintTo(const CrashPoint& point, std::ostream* out) {
    *out << point.name << " (" << point.at << ")";
}

// "after the lock" becomes AfterTheLock.
std::string testName(const ::testing::TestParamInfo<CrashPoint>& point) {
    std::string name;
    bool wordStart = true;
    for (const char* c = point.param.name; *c; ++c) {
        if (*c == ' ') {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        wordStart = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(AtEveryStep, Crash, ::testing::ValuesIn(crashPoints), testName);

// An interruption, unlike SIGKILL, is caught: the temporary copy goes too.
TEST_F(Concurrent, AnInterruptedRunLeavesNoTemporaryFile) {
    for (const char* at : {"fsync:1:after", "renameat:1:after"}) {
        SCOPED_TRACE(at);
        const Outcome interrupted = fixture::runProgram(
            MV_INSTALL_BINARY, installArgs(six),
            {.prefix = shimmed({std::string("MV_SHIM_AT=") + at + ":" + std::to_string(SIGTERM)})});
        EXPECT_EQ(interrupted.status, 128 + SIGTERM) << interrupted.err;
        EXPECT_EQ(slurp(destination), four.content);
        EXPECT_EQ(strays(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace installtest
