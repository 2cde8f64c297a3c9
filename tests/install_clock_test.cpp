// Time at the exact second, through the test builds of the programs whose
// clock the test sets (support/test_clock.cpp): a key's window includes
// both ends, geldig_tot is already past at geldig_tot, and both are judged
// again under the lock, by the clock as it is after the wait.
#include "install_fixture.hpp"

namespace installtest {
namespace {

// 2027-01-01T00:00:00Z; the keyring's dates below are written out by hand
// and checked against Python's datetime in KeyringDatesAreTheSecondsTheyName.
constexpr std::int64_t moment = 1798761600;

class AtTheSecond : public InstallTest {
protected:
    AtTheSecond() { setClock(moment); }
    void setClock(std::int64_t seconds) const {
        dir.write("clock", std::to_string(seconds) + "\n");
    }
    std::vector<std::string> clocked() const {
        return {"env", "MV_TEST_CLOCK=" + (dir.path() / "clock").string()};
    }
    Outcome installAt(const Release& r) {
        fixture::RunOptions options;
        options.prefix = clocked();
        return fixture::runProgram(MV_INSTALL_TESTCLOCK,
                                   installArgs(r, {"--first-install", "--series", packageName}),
                                   options);
    }
    void useKeyring(const std::string& window) {
        dir.write("keyring", oldKey.publicKeyText() + " " + window + " release key\n");
    }
};

TEST_F(AtTheSecond, KeyringDatesAreTheSecondsTheyName) {
    const Outcome python = fixture::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import datetime as d\n"
         "for t in ('2026-12-31T23:59:59Z', '2027-01-01T00:00:00Z', '2027-01-01T00:00:01Z'):\n"
         "    print(int(d.datetime.strptime(t, '%Y-%m-%dT%H:%M:%SZ')"
         ".replace(tzinfo=d.timezone.utc).timestamp()))"});
    EXPECT_EQ(python.out, std::to_string(moment - 1) + "\n" + std::to_string(moment) + "\n" +
                              std::to_string(moment + 1) + "\n");
}

TEST_F(AtTheSecond, WindowsIncludeBothEndsAndGeldigTotIsPastAtItself) {
    const struct {
        const char* name;
        std::string window;
        std::int64_t geldigTot;
        std::string refusal;  // empty: installed
    } cases[] = {
        {"not-before = now", "not-before=2027-01-01T00:00:00Z", farFuture, ""},
        {"not-before = now + 1", "not-before=2027-01-01T00:00:01Z", farFuture,
         "holds no key valid now"},
        {"not-after = now", "not-after=2027-01-01T00:00:00Z", farFuture, ""},
        {"not-after = now - 1", "not-after=2026-12-31T23:59:59Z", farFuture,
         "holds no key valid now"},
        {"geldig_tot = now + 1", "", moment + 1, ""},
        {"geldig_tot = now", "", moment,
         "expired at 2027-01-01T00:00:00Z (geldig_tot " + std::to_string(moment) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        fs::remove_all(destination);
        useKeyring(c.window);
        const Outcome run = installAt(release(5, oldKey, c.geldigTot));
        if (c.refusal.empty()) {
            ASSERT_EQ(run.status, 0) << run.err;
        } else {
            expectRefused(run, c.refusal);
            EXPECT_FALSE(fs::exists(destination));
        }
    }
}

TEST_F(AtTheSecond, InspectExitsZeroOnlyForWhatAConsumerTakesNow) {
    for (const std::int64_t geldigTot : {moment, moment + 1}) {
        SCOPED_TRACE(geldigTot);
        const Release r = release(5, oldKey, geldigTot);
        fixture::RunOptions options;
        options.prefix = clocked();
        const Outcome run = fixture::runProgram(
            MV_SIGN_TESTCLOCK, {"inspect", oldKey.publicKeyText(), r.envelope}, options);
        const bool expired = geldigTot == moment;
        EXPECT_EQ(run.status, expired ? 1 : 0) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with(expired ? "verdict: expired\n" : "verdict: valid\n"))
            << run.out;
    }
}

// The run waits for the lock another holds; meanwhile the clock passes
// geldig_tot or the key's not-after. Judged before the wait only, it was
// installed (once, 3 s after geldig_tot).
TEST_F(AtTheSecond, TimeIsJudgedAgainAfterTheWaitForTheLock) {
    const struct {
        const char* name;
        std::string window;
        std::int64_t geldigTot;
        std::string refusal;
    } cases[] = {
        {"geldig_tot passes", "", moment + 1, "expired at 2027-01-01T00:00:01Z"},
        {"the key's window closes", "not-after=2027-01-01T00:00:00Z", farFuture,
         "which was valid only until 2027-01-01T00:00:00Z (judged again under the lock)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setClock(moment);
        useKeyring(c.window);
        const Release r = release(5, oldKey, c.geldigTot);
        expectRefused(installAfterWaitingForTheLock(
                          installArgs(r, {"--first-install", "--series", packageName}), moment + 1),
                      c.refusal);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(fs::exists(state));
        EXPECT_EQ(strays(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace installtest
