// A release index (docs/index.md) between a mirror and the consumer: an
// index past its lifetime freezes nobody, an older index after a newer one
// is a replay, a package the index does not list exactly is picked, and a
// mirror holds exactly what the index lists. The index files here are
// written by the test from sha256sum's digests; the signer's own index is
// judged by Python and by manifest-verify.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "install_fixture.hpp"

namespace installtest {
namespace {

const std::string indexName = "TARQ-OS-index.pkg";

// 2027-01-01T00:00:00Z, as in the clock tests.
constexpr std::int64_t moment = 1798761600;

class Indexed : public InstallTest {
protected:
    // The line an index holds for `r`, as the format says: naam, sha256, volg.
    static std::string lineFor(const Release& r, const std::string& naam = packageName) {
        return naam + " " + sha256sumOf(r.package) + " " + std::to_string(r.volg) + "\n";
    }
    // An index at `volg` holding `lines` (sorted here), signed by the old key.
    Release index(std::int64_t volg, std::vector<std::string> lines,
                  std::int64_t geldigTot = farFuture) {
        std::sort(lines.begin(), lines.end());
        std::string text = "manifest-sign-index 1\n";
        for (const auto& line : lines) text += line;
        return indexText(volg, text, geldigTot);
    }
    Release indexText(std::int64_t volg, const std::string& text,
                      std::int64_t geldigTot = farFuture) {
        return signedFile(indexName, indexName, volg, text, oldKey, geldigTot);
    }
    static std::vector<std::string> with(const Release& idx) {
        return {"--index", idx.envelope, "--index-file", idx.package};
    }
    static std::vector<std::string> with(const Release& idx, std::vector<std::string> more) {
        auto args = with(idx);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // A key pair made by manifest-sign, trusted by the keyring, and a release
    // of two packages written into the directory `packages` of the test,
    // their envelopes into `out`.
    struct SignersKey {
        std::string secret, publicKey;
    };
    SignersKey signersRelease(const std::string& packages, const std::string& out) {
        const std::string secret = (dir.path() / "release.sec").string();
        const Outcome made = fixture::runSigner({"keygen", "-s", secret, "--unencrypted"});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string publicKey = made.out.substr(0, 43);
        dir.write("keyring", publicKey + " signer's key\n");
        fs::create_directories(dir.path() / packages);
        std::vector<std::string> args = {"sign",         "-s",   secret,      "--volg", "next",
                                         "--geldig-tot", "+90d", "--out-dir", out,      "-q"};
        for (const std::string name : {"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"}) {
            args.insert(args.end(),
                        {"--package", dir.write(packages + "/" + name, "content of " + name)});
        }
        const Outcome released = fixture::runSigner(args);
        EXPECT_EQ(released.status, 0) << released.err;
        return {secret, publicKey};
    }
    // The version 3 state for `r` under the index `idx`.
    // The state an install through `idx` writes: version 4, the index
    // with the key that vouched for it.
    std::string stateFor(const Release& r, const Release& idx) {
        std::string text = InstallTest::stateFor(r);
        text.replace(0, std::string("manifest-install state 2").size(), "manifest-install state 4");
        return text + "index-naam " + indexName + "\nindex-volg " + std::to_string(idx.volg) +
               "\nindex-sha256 " + sha256sumOf(idx.package) + "\nindex-keys " +
               oldKey.publicKeyText() + "\n";
    }
};

TEST_F(Indexed, InstallsWhatACurrentIndexListsAndRecordsTheIndex) {
    const Release five = release(5);
    const Release idx =
        index(6, {lineFor(five), "TARQ-OS-lib-3.0.pkg " + std::string(64, 'b') + " 5\n"});
    const Outcome done = install(five, with(idx, {"--first-install", "--series", packageName}));
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(slurp(destination), five.content);
    EXPECT_EQ(slurp(state), stateFor(five, idx));
    // Once a state accepted an index, an install without one is refused.
    expectRefused(install(release(7)), "accepted the index 'TARQ-OS-index.pkg' at volg 6 (sha256 " +
                                           sha256sumOf(idx.package) +
                                           "); every install after it needs a current index");
    EXPECT_EQ(slurp(destination), five.content);
}

// A version 2 state (no index yet) takes its first index and becomes
// version 3; an install without an index still works on it.
TEST_F(Indexed, AStateWithoutIndexFieldsStaysValidAndTakesAFirstIndex) {
    const Release five = release(5), six = release(6), seven = release(7);
    ASSERT_EQ(firstInstall(five).status, 0);
    ASSERT_EQ(install(six).status, 0);
    EXPECT_EQ(slurp(state), InstallTest::stateFor(six));
    const Release idx = index(8, {lineFor(seven)});
    ASSERT_EQ(install(seven, with(idx)).status, 0);
    EXPECT_EQ(slurp(state), stateFor(seven, idx));
}

// Picking: a mirror offers a validly signed package the current release
// does not hold as it is.
TEST_F(Indexed, APackageNotListedExactlyIsRefused) {
    const Release five = release(5), six = release(6);
    const Release installedIndex = index(6, {lineFor(five)});
    ASSERT_EQ(
        install(five, with(installedIndex, {"--first-install", "--series", packageName})).status,
        0);
    const std::string sixSha = sha256sumOf(six.package);
    const struct {
        const char* name;
        std::string line, reason;
    } cases[] = {
        {"not listed", "TARQ-OS-tool-0.9.pkg " + sixSha + " 6\n",
         "does not list 'TARQ-OS-tool-1.0.pkg'"},
        {"another sha256", packageName + " " + std::string(64, 'c') + " 6\n",
         "lists 'TARQ-OS-tool-1.0.pkg' with sha256 " + std::string(64, 'c') +
             " under volg 6, but its envelope says sha256 " + sixSha + " under volg 6"},
        {"another volg", packageName + " " + sixSha + " 5\n",
         "under volg 5, but its envelope says sha256 " + sixSha + " under volg 6"},
    };
    std::int64_t volg = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(install(six, with(index(volg++, {c.line}))), c.reason);
        EXPECT_EQ(slurp(destination), five.content);
        EXPECT_EQ(slurp(state), stateFor(five, installedIndex));
    }
    EXPECT_EQ(install(six, with(index(volg, {lineFor(six)}))).status, 0);
}

// A mirror replaying an older index, or another index under a used volg,
// after the state took a newer one; the same index re-signed is taken.
TEST_F(Indexed, AnOlderIndexAfterANewerOneIsRefused) {
    const Release five = release(5), six = release(6);
    const Release ten = index(10, {lineFor(five)});
    ASSERT_EQ(install(five, with(ten, {"--first-install", "--series", packageName})).status, 0);
    const std::string acceptedState = stateFor(five, ten);
    expectRefused(install(six, with(index(9, {lineFor(six)}))),
                  "the index's volg 9 is older: a mirror replaying an old index");
    // Volg 10 again, another list: another index under a used volg.
    const Release otherTen = index(10, {lineFor(six)});
    expectRefused(install(six, with(otherTen)),
                  "volg 10 with another sha256 is a different index under a used volg");
    EXPECT_EQ(slurp(state), acceptedState);
    // The same list under volg 10, re-signed (another envelope, a later
    // geldig_tot): the same index.
    const Release resigned = index(10, {lineFor(five)}, farFuture + 86400);
    const Outcome again = install(five, with(resigned));
    EXPECT_EQ(again.status, 0) << again.err;
    // Another index's naam is not the state's index.
    const Release other = signedFile("TARQ-OS-other-index.pkg", "TARQ-OS-other-index.pkg", 11,
                                     slurp(index(11, {lineFor(six)}).package), oldKey);
    expectRefused(install(six, with(other)), "not an index named 'TARQ-OS-other-index.pkg'");
    const Outcome newer = install(six, with(index(11, {lineFor(six)})));
    EXPECT_EQ(newer.status, 0) << newer.err;
}

TEST_F(Indexed, AnIndexThatBreaksItsFormatIsRefused) {
    const Release five = release(5);
    const std::string good = lineFor(five);
    const std::string sha = sha256sumOf(five.package);
    const struct {
        const char* name;
        std::string text, reason;
    } cases[] = {
        {"no header", good, "line 1 is not 'manifest-sign-index 2' (or 'manifest-sign-index 1')"},
        {"a size in a version 1 index",
         "manifest-sign-index 1\n" + packageName + " " + sha + " 5 4104\n",
         "line 2 is not 'NAAM SHA256 VOLG'"},
        {"no size in a version 2 index", "manifest-sign-index 2\n" + good,
         "line 2 is not 'NAAM SHA256 VOLG GROOTTE'"},
        {"a size with a leading zero",
         "manifest-sign-index 2\n" + packageName + " " + sha + " 5 04104\n",
         "line 2 is not 'NAAM SHA256 VOLG GROOTTE'"},
        {"a negative size", "manifest-sign-index 2\n" + packageName + " " + sha + " 5 -1\n",
         "line 2 is not 'NAAM SHA256 VOLG GROOTTE'"},
        {"a size one past 2^63-1",
         "manifest-sign-index 2\n" + packageName + " " + sha + " 5 9223372036854775808\n",
         "line 2 is not 'NAAM SHA256 VOLG GROOTTE'"},
        {"a fifth field", "manifest-sign-index 2\n" + packageName + " " + sha + " 5 4104 1\n",
         "line 2 is not 'NAAM SHA256 VOLG GROOTTE'"},
        {"two spaces", "manifest-sign-index 2\n" + packageName + " " + sha + " 5  4104\n",
         "line 2 is not 'NAAM SHA256 VOLG GROOTTE'"},
        {"empty", "", "line 1 is missing"},
        {"cut short", "manifest-sign-index 1\n" + good.substr(0, good.size() - 1),
         "line 2 is cut short"},
        {"names out of order", "manifest-sign-index 1\n" + good + "TARQ-OS-a.pkg " + sha + " 5\n",
         "line 3 lists 'TARQ-OS-a.pkg' after 'TARQ-OS-tool-1.0.pkg'"},
        {"a name twice", "manifest-sign-index 1\n" + good + good,
         "line 3 lists 'TARQ-OS-tool-1.0.pkg' after 'TARQ-OS-tool-1.0.pkg'"},
        {"four fields", "manifest-sign-index 1\n" + packageName + " " + sha + " 5 x\n",
         "line 2 is not 'NAAM SHA256 VOLG'"},
        {"a leading zero", "manifest-sign-index 1\n" + packageName + " " + sha + " 05\n",
         "line 2 is not 'NAAM SHA256 VOLG'"},
        {"a line of 256 bytes",
         "manifest-sign-index 1\n" + packageName + " " + sha + " " +
             std::string(256 - packageName.size() - 66, '1') + "\n",
         "line 2 is not 'NAAM SHA256 VOLG'"},
        {"a line of 257 bytes", "manifest-sign-index 1\n" + std::string(257, 'x') + "\n",
         "line 2 is longer than 256 bytes"},
        {"no line feed at all", std::string(100000, 'x'), "line 1 is longer than 256 bytes"},
    };
    std::int64_t volg = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(install(five, with(indexText(volg++, c.text),
                                         {"--first-install", "--series", packageName})),
                      c.reason);
        EXPECT_FALSE(fs::exists(state));
        EXPECT_FALSE(fs::exists(destination));
    }
}

// A version 2 index gives each package's size: at 0 and at 2^63-1 it is
// read; when the envelope gives one too, the two must be the same.
TEST_F(Indexed, AListedSizeIsReadAndMustBeTheEnvelopes) {
    const Release five = release(5);
    const std::string sha = sha256sumOf(five.package);
    const auto v2 = [&](const std::string& grootte) {
        return "manifest-sign-index 2\n" + packageName + " " + sha + " 5 " + grootte + "\n";
    };
    for (const std::string grootte : {"0", "9223372036854775807", "4106"}) {
        SCOPED_TRACE(grootte);
        fs::remove(state);
        const Outcome done = install(
            five, with(indexText(6, v2(grootte)), {"--first-install", "--series", packageName}));
        EXPECT_EQ(done.status, 0) << done.err;
        fs::remove(destination);
    }
    // The envelope's own grootte (4106, the package's size) against the index's.
    fixture::ManifestFields fields;
    fields.naam = packageName;
    fields.sha256 = sha;
    fields.volg = 5;
    fields.geldig_tot = farFuture;
    std::string payload = fixture::manifestJson(fields);
    payload.insert(payload.size() - 1, ",\"grootte\":4106");
    dir.write(fs::relative(five.envelope, dir.path()), oldKey.envelope(payload));
    fs::remove(state);
    expectRefused(
        install(five, with(indexText(7, v2("4107")), {"--first-install", "--series", packageName})),
        "lists 'TARQ-OS-tool-1.0.pkg' with grootte 4107, but its envelope says 4106");
    const Outcome same =
        install(five, with(indexText(8, v2("4106")), {"--first-install", "--series", packageName}));
    EXPECT_EQ(same.status, 0) << same.err;
}

// An index lists releases signed before it: a listed volg equal to its own
// is read, one above it refused.
TEST_F(Indexed, AListedVolgAboveTheIndexsOwnIsRefused) {
    const Release five = release(5);
    expectRefused(install(five, with(index(4, {lineFor(five)}),
                                     {"--first-install", "--series", packageName})),
                  "lists 'TARQ-OS-tool-1.0.pkg' under volg 5, above the index's own volg 4");
    const Outcome atItsOwn = install(
        five, with(index(5, {lineFor(five)}), {"--first-install", "--series", packageName}));
    EXPECT_EQ(atItsOwn.status, 0) << atItsOwn.err;
}

// The index file swapped for another after signing, an index envelope by an
// untrusted key, and the options given apart.
TEST_F(Indexed, AnIndexIsTakenOnlyAsItsEnvelopeSignedIt) {
    const Release five = release(5);
    const Release idx = index(6, {lineFor(five)});
    const Release stranger = signedFile(indexName, indexName, 7, slurp(idx.package), newKey);
    dir.write(fs::relative(idx.package, dir.path()), slurp(idx.package) + "\n");
    expectRefused(install(five, with(idx, {"--first-install", "--series", packageName})),
                  "has SHA-256 " + sha256sumOf(idx.package) + ", but the envelope");
    expectRefused(install(five, with(stranger, {"--first-install", "--series", packageName})),
                  "is not signed by any key the keyring");
    const Outcome apart = install(five, {"--first-install", "--index", idx.envelope});
    EXPECT_EQ(apart.status, 2) << apart.err;
    EXPECT_NE(apart.err.find("--index INDEX_ENVELOPE and --index-file INDEX go together"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(state));
}

// Freeze: yesterday's index is refused once its lifetime is over, though
// the package's envelope is valid for years: at geldig_tot itself it has
// expired, one second before it has not.
TEST_F(Indexed, AnIndexPastItsLifetimeIsRefusedWhileThePackageIsStillValid) {
    const Release five = release(5);
    const Release idx = index(6, {lineFor(five)}, moment + 1);
    const std::string clock = (dir.path() / "clock").string();
    const auto at = [&](std::int64_t seconds) {
        dir.write("clock", std::to_string(seconds) + "\n");
        fixture::RunOptions options;
        options.prefix = {"env", "MV_TEST_CLOCK=" + clock};
        return fixture::runProgram(
            MV_INSTALL_TESTCLOCK,
            installArgs(five, with(idx, {"--first-install", "--series", packageName})), options);
    };
    expectRefused(at(moment + 1), "envelope '" + idx.envelope +
                                      "' expired at 2027-01-01T00:00:01Z (geldig_tot " +
                                      std::to_string(moment + 1) + ")");
    EXPECT_FALSE(fs::exists(state));
    const Outcome before = at(moment);
    EXPECT_EQ(before.status, 0) << before.err;
}

// The run waits for the lock another holds while the index's lifetime ends:
// judged again under the lock, it is refused.
TEST_F(Indexed, TheIndexsLifetimeIsJudgedAgainAfterTheWaitForTheLock) {
    const Release five = release(5);
    const Release idx = index(6, {lineFor(five)}, moment + 1);
    dir.write("clock", std::to_string(moment) + "\n");
    expectRefused(
        installAfterWaitingForTheLock(
            installArgs(five, with(idx, {"--first-install", "--series", packageName})), moment + 1),
        "envelope '" + idx.envelope + "' expired at 2027-01-01T00:00:01Z (geldig_tot " +
            std::to_string(moment + 1) + ")");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(state));
}

// Races and crashes with the index in the state: an older index's run held
// before the lock cannot undo a newer one, and a crash at any step leaves a
// state that records the old release and index or the new ones.
class IndexedConcurrent : public Indexed {
protected:
    void SetUp() override {
        four = release(4);
        five = release(5);
        six = release(6);
        indexFour = index(10, {lineFor(four)});
        indexFive = index(11, {lineFor(five)});
        indexSix = index(12, {lineFor(six)});
        const Outcome first =
            install(four, with(indexFour, {"--first-install", "--series", packageName}));
        ASSERT_EQ(first.status, 0) << first.err;
    }
    Release four, five, six, indexFour, indexFive, indexSix;
};

TEST_F(IndexedConcurrent, AnOlderIndexHeldBeforeTheLockCannotUndoANewerOne) {
    Background older(dir.path(),
                     installCommand(five, with(indexFive),
                                    {"MV_SHIM_AT=flock:1:before:" + std::to_string(SIGSTOP)}));
    ASSERT_TRUE(older.waitUntilStopped());
    ASSERT_EQ(install(six, with(indexSix)).status, 0);
    older.resume();
    expectRefused(older.finish(), "the index's volg 11 is older");
    EXPECT_EQ(slurp(state), stateFor(six, indexSix));
    EXPECT_EQ(slurp(destination), six.content);
}

TEST_F(IndexedConcurrent, ACrashAtAnyStepLeavesTheOldOrTheNewIndexAndARunAgainFinishes) {
    // The calls of an install, in order (see install_crash_test.cpp).
    for (const char* at :
         {"flock:1:after", "fsync:1:after", "renameat:1:before", "renameat:1:after",
          "renameat:2:before", "renameat:2:after", "fsync:4:after"}) {
        SCOPED_TRACE(at);
        const Outcome crashed = fixture::runProgram(
            MV_INSTALL_BINARY, installArgs(six, with(indexSix)),
            {.prefix = shimmed({std::string("MV_SHIM_AT=") + at + ":" + std::to_string(SIGKILL)})});
        ASSERT_EQ(crashed.status, 128 + SIGKILL) << crashed.err;
        const std::string recorded = slurp(state);
        const std::string installed = slurp(destination);
        EXPECT_TRUE(recorded == stateFor(four, indexFour) || recorded == stateFor(six, indexSix))
            << recorded;
        if (installed == six.content) {
            EXPECT_EQ(recorded, stateFor(six, indexSix));
        }
        if (recorded == stateFor(six, indexSix)) {
            expectRefused(install(five, with(indexFive)), "is older");
        }
        const Outcome again = install(six, with(indexSix));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(slurp(state), stateFor(six, indexSix));
        EXPECT_EQ(slurp(destination), six.content);
        // Back to the start for the next step.
        dir.write("state/tool.state", stateFor(four, indexFour));
        dir.write("installed/tool.pkg", four.content);
    }
}

TEST_F(Indexed, AVersion3StateThatBreaksItsRulesRefuses) {
    const Release five = release(5);
    const std::string head = "manifest-install state 3\nvolg 4\nsha256 " + std::string(64, 'a') +
                             "\nnaam " + packageName + "\nseries " + packageName + "\n";
    const std::string sha = "index-sha256 " + std::string(64, 'b') + "\n";
    const struct {
        const char* name;
        std::string text, reason;
    } cases[] = {
        {"no index lines", head, "is not a state file"},
        {"index lines in a version 2 state",
         "manifest-install state 2" + head.substr(24) + "index-naam " + indexName +
             "\nindex-volg 3\n" + sha,
         "is not a state file"},
        {"index-volg 0", head + "index-naam " + indexName + "\nindex-volg 0\n" + sha,
         "lines 6 to 8 are not"},
        {"index-naam not a name", head + "index-naam index\nindex-volg 3\n" + sha,
         "lines 6 to 8 are not"},
        {"lines swapped", head + "index-volg 3\nindex-naam " + indexName + "\n" + sha,
         "lines 6 to 8 are not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("state/tool.state", c.text);
        expectRefused(install(five, with(index(6, {lineFor(five)}))), c.reason);
        EXPECT_FALSE(fs::exists(destination));
    }
}

// The longest state of one index key (52-character names and series, volgs
// of 19 digits) is written, read back, and within the state's 2048 bytes
// (32 keys would take 1,832).
TEST_F(Indexed, TheLongestStateFits) {
    const std::int64_t top = 9223372036854775807;
    const std::string naam = "TARQ-OS-" + std::string(40, 'a') + ".pkg";
    const std::string longIndex = "TARQ-OS-" + std::string(40, 'i') + ".pkg";
    const Release r = signedFile(naam, naam, top - 1, "longest\n", oldKey);
    const std::string list = "manifest-sign-index 1\n" + naam + " " + sha256sumOf(r.package) + " " +
                             std::to_string(top - 1) + "\n";
    const Release idx = signedFile(longIndex, longIndex, top, list, oldKey);
    const std::string target = (dir.path() / "installed" / naam).string();
    const auto run = [&] {
        std::vector<std::string> args = {"install", "-k",         keyring,        "-s",       state,
                                         "--index", idx.envelope, "--index-file", idx.package};
        if (!fs::exists(state)) args.insert(args.end(), {"--first-install", "--series", naam});
        args.insert(args.end(), {r.envelope, r.package, target});
        return fixture::runProgram(MV_INSTALL_BINARY, args);
    };
    const Outcome first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(fs::file_size(state), 413u + 11 + 43 + 1);
    const Outcome again = run();
    EXPECT_EQ(again.status, 0) << again.err;
}

// An index of 100,000 packages (12 MB) is read as it is hashed, one line
// at a time: the install's peak is that of an install under a one-line
// index, give or take what holding a tenth of the file would take.
TEST_F(Indexed, AnIndexOf100000PackagesIsReadInBoundedMemory) {
    if (fixture::wrapped() || fixture::sanitized) GTEST_SKIP() << "memory is not theirs to judge";
    const Release five = release(5);
    const std::string peak = (dir.path() / "peak").string();
    const fixture::RunOptions measured = fixture::peakMeasured(peak);
    const auto peakWith = [&](std::int64_t volg, const std::string& text) {
        fs::remove(state);
        fs::remove(destination);
        const Outcome done =
            install(five, with(indexText(volg, text), {"--first-install", "--series", packageName}),
                    measured);
        EXPECT_EQ(done.status, 0) << done.err;
        return std::stol(slurp(peak));
    };
    const std::string head = "manifest-sign-index 1\n";
    const long small = peakWith(6, head + lineFor(five));
    std::string text = head;
    const std::string rest = std::string(34, 'a') + ".pkg " + std::string(64, 'e') + " 5\n";
    for (int i = 0; i < 100000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "TARQ-OS-%06d", i);
        text += name + rest;
    }
    text += lineFor(five);  // "TARQ-OS-t..." sorts after every "TARQ-OS-0..."
    ASSERT_GT(text.size(), 12000000u);
    const long large = peakWith(7, text);
    EXPECT_LT(large - small, 1200) << "KiB more for 12 MB of index than for one line";
}

// mirror --index: what the index lists and the mirror lacks, what the
// mirror holds and the index does not list, and what it lists otherwise.
TEST_F(Indexed, AMirrorMustHoldExactlyWhatTheIndexLists) {
    fs::create_directories(dir.path() / "mirror");
    const auto add = [&](const std::string& name, std::int64_t volg) {
        const Release r = signedFile(name, name, volg, "content of " + name, oldKey);
        fs::copy_file(r.package, dir.path() / "mirror" / name);
        fs::copy_file(r.envelope, dir.path() / "mirror" / (name + ".envelope"));
        return r;
    };
    const Release a = add("TARQ-OS-a-1.0.pkg", 3), b = add("TARQ-OS-b-1.0.pkg", 3);
    const Release c = add("TARQ-OS-c-1.0.pkg", 3), extra = add("TARQ-OS-x-1.0.pkg", 3);
    const std::string shaB = sha256sumOf(b.package);
    const Release idx =
        index(4, {lineFor(a, "TARQ-OS-a-1.0.pkg"), "TARQ-OS-b-1.0.pkg " + shaB + " 2\n",
                  lineFor(c, "TARQ-OS-c-1.0.pkg"), "TARQ-OS-d-1.0.pkg " + shaB + " 3\n"});
    fs::copy_file(idx.package, dir.path() / "mirror" / indexName);
    fs::copy_file(idx.envelope, dir.path() / "mirror" / (indexName + ".envelope"));
    const Outcome run = fixture::runProgram(
        MV_INSTALL_BINARY, {"mirror", "-k", keyring, "--index", idx.envelope, "--index-file",
                            idx.package, (dir.path() / "mirror").string()});
    EXPECT_EQ(run.status, 1);
    const std::string mirror = "'" + (dir.path() / "mirror").string() + "'";
    EXPECT_EQ(run.out,
              "ok\tTARQ-OS-a-1.0.pkg\tvolg 3, signed by 'release key 2026', valid until "
              "2100-01-01T00:00:00Z\n"
              "mismatch\tTARQ-OS-b-1.0.pkg\tthe index lists sha256 " +
                  shaB + " under volg 2, the envelope says sha256 " + shaB +
                  " under volg 3\n"
                  "ok\tTARQ-OS-c-1.0.pkg\tvolg 3, signed by 'release key 2026', valid until "
                  "2100-01-01T00:00:00Z\n"
                  "missing\tTARQ-OS-d-1.0.pkg\tlisted in the index under volg 3, not in " +
                  mirror +
                  "\n"
                  "ok\tTARQ-OS-index.pkg\tvolg 4, signed by 'release key 2026', valid until "
                  "2100-01-01T00:00:00Z\n"
                  "extra\tTARQ-OS-x-1.0.pkg\tnot listed in the index '" +
                  idx.package +
                  "' (volg 4)\n"
                  "total\t6\t3\t3\n");
    EXPECT_EQ(run.err, "manifest-install: mirror " + mirror + ": 3 of 6 failed\n");
    (void)extra;
}

// The publisher's routine with the real signer: a release, its index, the
// index re-signed; the index checked by Python (which we did not write)
// against the packages, verified by manifest-verify, and taken by the
// installer and the mirror check.
TEST_F(Indexed, TheSignersIndexListsItsReleaseAndConsumersTakeIt) {
    const std::string dist = (dir.path() / "dist").string();
    const auto [secret, publicKey] = signersRelease("dist", dist);
    const std::vector<std::string> indexArgs = {"index", "-s",     secret,    "--out-dir",
                                                dist,    "--naam", indexName, "-q"};
    const Outcome indexed = fixture::runSigner(indexArgs);
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    const std::string indexPath = dist + "/" + indexName;
    const Outcome python = fixture::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import hashlib, os, sys\n"
         "d = sys.argv[1]\n"
         "lines = open(os.path.join(d, 'TARQ-OS-index.pkg'), 'rb').read().split(b'\\n')\n"
         "assert lines[0] == b'manifest-sign-index 2' and lines[-1] == b'', lines\n"
         "want = sorted(n for n in os.listdir(d) if n.endswith('.pkg') and 'index' not in n)\n"
         "got = [l.split(b' ') for l in lines[1:-1]]\n"
         "assert [g[0].decode() for g in got] == want, (got, want)\n"
         "for naam, sha, volg, grootte in got:\n"
         "    path = os.path.join(d, naam.decode())\n"
         "    assert sha.decode() == hashlib.sha256(open(path, 'rb').read()).hexdigest()\n"
         "    assert volg == b'1'\n"
         "    assert grootte == str(os.path.getsize(path)).encode(), (naam, grootte)\n"
         "print('ok')\n",
         dist});
    EXPECT_EQ(python.out, "ok\n") << python.err;
    const Outcome verified = fixture::runVerifier({publicKey, indexPath + ".envelope"});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out.substr(0, verified.out.find("geldig_tot=")),
              "naam=" + indexName + "\nsha256=" + sha256sumOf(indexPath) + "\nvolg=2\n");

    // Re-signed: the same file, the same volg, one more ledger line.
    const std::string before = slurp(indexPath);
    std::vector<std::string> resign = indexArgs;
    resign.insert(resign.end(), {"--resign", "--geldig-tot", "+2d"});
    const Outcome again = fixture::runSigner(resign);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(indexPath), before);
    const Outcome reverified = fixture::runVerifier({publicKey, indexPath + ".envelope"});
    EXPECT_NE(reverified.out.find("volg=2\n"), std::string::npos) << reverified.out;

    Release tool{dist + "/TARQ-OS-tool-1.0.pkg", dist + "/TARQ-OS-tool-1.0.pkg.envelope", "", 1};
    Release idx{indexPath, indexPath + ".envelope", "", 2};
    const Outcome installed =
        install(tool, with(idx, {"--first-install", "--series", packageName}));
    EXPECT_EQ(installed.status, 0) << installed.err;
    const Outcome mirrored = fixture::runProgram(
        MV_INSTALL_BINARY,
        {"mirror", "-k", keyring, "--index", idx.envelope, "--index-file", idx.package, dist});
    EXPECT_EQ(mirrored.status, 0) << mirrored.err << mirrored.out;
    EXPECT_TRUE(mirrored.out.ends_with("total\t3\t3\t0\n")) << mirrored.out;
}

// The man pages' layout: packages in one directory, their envelopes and
// the release index (which `manifest-sign index` writes beside them) in
// another. The mirror checks the index beside its envelope instead of
// calling its envelope an orphan; with --index, a listed package whose file
// is gone while its envelope stayed is missing, as docs/publisher.md defines it.
TEST_F(Indexed, AMirrorWithItsEnvelopesApartHoldsItsIndexBesideThem) {
    const std::string packages = (dir.path() / "packages").string();
    const std::string envelopes = (dir.path() / "envelopes").string();
    const std::string secret = signersRelease("packages", envelopes).secret;
    const Outcome indexed = fixture::runSigner(
        {"index", "-s", secret, "--out-dir", envelopes, "--naam", indexName, "-q"});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    const std::string idx = envelopes + "/" + indexName;
    const std::vector<std::string> plain = {"mirror",      "-k",      keyring,
                                            "--envelopes", envelopes, packages};
    std::vector<std::string> withIndex = plain;
    withIndex.insert(withIndex.end() - 1, {"--index", idx + ".envelope", "--index-file", idx});
    for (const auto& command : {plain, withIndex}) {
        const Outcome checked = fixture::runProgram(MV_INSTALL_BINARY, command);
        EXPECT_EQ(checked.status, 0) << checked.err << checked.out;
        EXPECT_NE(checked.out.find("ok\t" + indexName + "\tvolg 2, signed by"), std::string::npos)
            << checked.out;
        EXPECT_TRUE(checked.out.ends_with("total\t3\t3\t0\n")) << checked.out;
    }
    fs::remove(packages + "/TARQ-OS-lib-3.0.pkg");
    const Outcome gone = fixture::runProgram(MV_INSTALL_BINARY, withIndex);
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.out.find("missing\tTARQ-OS-lib-3.0.pkg\tlisted in the index under volg 1, not "
                            "in '" +
                            packages + "' (only its envelope is)\n"),
              std::string::npos)
        << gone.out;
    const Outcome orphan = fixture::runProgram(MV_INSTALL_BINARY, plain);
    EXPECT_NE(orphan.out.find("orphan-envelope\tTARQ-OS-lib-3.0.pkg\t"), std::string::npos)
        << orphan.out;
}

// An index past its geldig_tot: the refusal says the publisher must sign it
// again, and the mirror still reports every package, the index refused
// among them.
TEST_F(Indexed, AnExpiredIndexSaysThePublisherMustSignItAgain) {
    const Release five = release(5);
    const Release stale = index(6, {lineFor(five)}, longAgo);
    const std::string mend =
        "expired at 2001-09-09T01:46:40Z (geldig_tot 1000000000): the publisher signs the "
        "index again before it expires (daily, with manifest-sign refresh-index, or "
        "manifest-sign index --resign), and this one was not";
    expectRefused(install(five, with(stale, {"--first-install", "--series", packageName})), mend);

    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror);
    fs::copy_file(five.package, mirror / packageName);
    fs::copy_file(five.envelope, mirror / (packageName + ".envelope"));
    const Outcome checked =
        fixture::runProgram(MV_INSTALL_BINARY, {"mirror", "-k", keyring, "--index", stale.envelope,
                                                "--index-file", stale.package, mirror.string()});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("\nok\t" + packageName + "\tvolg 5"), std::string::npos)
        << checked.out;
    EXPECT_NE(
        checked.out.find("refused\t" + indexName + "\tenvelope '" + stale.envelope + "' " + mend),
        std::string::npos)
        << checked.out;
    EXPECT_TRUE(checked.out.ends_with("total\t2\t1\t1\n")) << checked.out;
}

}  // namespace
}  // namespace installtest
