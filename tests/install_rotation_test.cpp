// The publisher's key rotated as docs/publisher.md's routine does it, with the
// real signer and installer and the clock the test sets: an online key
// with a scope refreshes the index every day; the overlap has both release
// keys sign every release and index, and the new key countersigns what was
// published before; three machines follow it. One takes every step; one
// had accepted an index but missed step 1; one was offline through the
// whole overlap. Each ends current with no file carried by hand, the last
// one up to the old key's not-after to the second; one second later it
// needs the keyring by hand, and is current again after it.
#include "install_fixture.hpp"

namespace installtest {
namespace {

// 2027-01-01T00:00:00Z; the old key's not-after below is 2027-06-30, so
// its last second of trust is notAfter itself (windows include both ends).
constexpr std::int64_t moment = 1798761600;
constexpr std::int64_t day = 86400;
constexpr std::int64_t notAfter = 1814313600;  // 2027-06-30T00:00:00Z
const std::string indexName = "TARQ-OS-index.pkg";

class RotationRoutine : public ::testing::Test {
protected:
    RotationRoutine() {
        fs::create_directories(site);
        setClock(moment);
    }
    void setClock(std::int64_t seconds) const {
        dir.write("clock", std::to_string(seconds) + "\n");
    }
    fixture::RunOptions clocked() const {
        return {.prefix = fixture::withClock(dir.path() / "clock")};
    }
    // manifest-sign, as the publisher runs it.
    void publish(std::vector<std::string> args) const {
        args.push_back("-q");
        const Outcome run = fixture::runProgram(MV_SIGN_TESTCLOCK, args, clocked());
        ASSERT_EQ(run.status, 0) << run.err;
    }
    std::string keygen(const std::string& name) const {
        const std::string path = (dir.path() / name).string();
        const Outcome made =
            fixture::runProgram(MV_SIGN_TESTCLOCK, {"keygen", "-s", path, "--unencrypted"});
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out.substr(0, 43);
    }
    // A file of the release in the site directory, the previous one of its
    // series removed (a mirror serves the current release).
    std::string put(const std::string& name, const std::string& content,
                    const std::string& replaces = "") const {
        if (!replaces.empty()) {
            for (const auto& entry : fs::directory_iterator(site)) {
                if (entry.path().filename().string().starts_with(replaces)) fs::remove(entry);
            }
        }
        return dir.write("site/" + name, content);
    }
    std::vector<std::string> keysOf(const std::vector<std::string>& files) const {
        std::vector<std::string> args;
        for (const auto& file : files) args.insert(args.end(), {"-s", file});
        args.insert(args.end(), {"--ledger", ledger});
        return args;
    }
    // A release of `packages` and then the index, signed by `keys` (the
    // index by `indexKeys` when given); the online key's signature of the
    // index with it.
    void release(const std::vector<std::string>& keys, const std::vector<std::string>& packages,
                 const std::vector<std::string>& releaseKeys,
                 const std::vector<std::string>& indexKeys = {}) const {
        std::vector<std::string> sign = {"sign",       "--volg",    "next",       "--geldig-tot",
                                         "2028-01-01", "--out-dir", site.string()};
        for (const auto& p : packages) sign.insert(sign.end(), {"--package", p});
        const auto signers = keysOf(keys);
        sign.insert(sign.end(), signers.begin(), signers.end());
        publish(sign);
        std::vector<std::string> index = {"index", "--out-dir", site.string(), "--naam", indexName};
        const auto indexSigners = indexKeys.empty() ? signers : keysOf(indexKeys);
        index.insert(index.end(), indexSigners.begin(), indexSigners.end());
        publish(index);
        refresh(releaseKeys);
    }
    // The online key's daily job.
    void refresh(const std::vector<std::string>& releaseKeys) const {
        std::vector<std::string> args = {"refresh-index", "-s",     online,   "--out-dir",
                                         site.string(),   "--naam", indexName};
        for (const auto& key : releaseKeys) args.insert(args.end(), {"--release-key", key});
        publish(args);
    }

    // A machine: its keyring, states and installed files in a directory.
    struct Machine {
        fs::path home;
    };
    Machine machine(const std::string& name, const std::string& firstKeyring) const {
        fs::create_directories(dir.path() / name);
        Machine m{dir.path() / name};
        dir.write(name + "/keyring", firstKeyring);
        return m;
    }
    // Installs the site's `naam` on `m` as `kind`, with the current index.
    Outcome install(const Machine& m, const std::string& naam, const std::string& kind,
                    bool first = false) const {
        const bool isKeyring = kind == "keyring";
        const std::string state = (m.home / (isKeyring ? "keyring.state" : "tool.state")).string();
        std::vector<std::string> args = {"install",
                                         "-k",
                                         (m.home / "keyring").string(),
                                         "-s",
                                         state,
                                         "--kind",
                                         kind,
                                         "--index",
                                         (site / (indexName + ".envelope")).string(),
                                         "--index-file",
                                         (site / indexName).string()};
        if (first) {
            args.insert(args.end(), {"--first-install", "--replace-existing", "--series",
                                     isKeyring ? "TARQ-OS-keyring-*.pkg" : "TARQ-OS-tool-*.pkg"});
        }
        const fs::path package = site / naam;
        args.insert(args.end(), {package.string() + ".envelope", package.string(),
                                 (m.home / (isKeyring ? "keyring" : "tool.pkg")).string()});
        return fixture::runProgram(MV_INSTALL_TESTCLOCK, args, clocked());
    }
    // Keyring, then package: what a machine's routine runs, in that order.
    void catchUp(const Machine& m, const std::string& keyringRelease, const std::string& tool,
                 const std::string& signers) const {
        const Outcome keyring = install(m, keyringRelease, "keyring");
        ASSERT_EQ(keyring.status, 0) << keyring.err;
        const Outcome package = install(m, tool, "package");
        ASSERT_EQ(package.status, 0) << package.err;
        EXPECT_NE(package.out.find("signed by " + signers + ")"), std::string::npos) << package.out;
        EXPECT_EQ(slurp(m.home / "tool.pkg"), slurp(site / tool));
        EXPECT_EQ(slurp(m.home / "keyring"), slurp(site / keyringRelease));
    }

    const fixture::TempDir dir;
    const fs::path site = dir.path() / "site";
    const std::string ledger = (dir.path() / "old.sec.ledger").string();
    const std::string online = (dir.path() / "online.sec").string();
};

TEST_F(RotationRoutine, NoMachineIsStranded) {
    const std::string oldKey = keygen("old.sec"), onlineKey = keygen("online.sec");
    const std::string oldSec = (dir.path() / "old.sec").string();
    const std::string onlineLine = onlineKey + " scope=" + indexName + " online index key\n";
    const std::string oldLine = oldKey + " not-after=2027-06-30 release key 2026\n";

    // Before: the old key and the online key; three machines installed.
    const std::string keyring1 = oldLine + onlineLine;
    release({oldSec},
            {put("TARQ-OS-keyring-1.pkg", keyring1), put("TARQ-OS-tool-1.0.pkg", "tool 1.0\n"),
             put("TARQ-OS-lib-3.0.pkg", "lib 3.0\n")},
            {oldKey});
    const Machine current = machine("current", keyring1), missed = machine("missed", keyring1),
                  offline = machine("offline", keyring1);
    for (const auto* m : {&current, &missed, &offline}) {
        ASSERT_EQ(install(*m, "TARQ-OS-keyring-1.pkg", "keyring", true).status, 0);
        ASSERT_EQ(install(*m, "TARQ-OS-tool-1.0.pkg", "package", true).status, 0);
    }

    // Step 1: the new key, adopted; it countersigns everything published;
    // a keyring with both keys, signed by both.
    setClock(moment + day);
    const std::string newKey = keygen("new.sec");
    const std::string newSec = (dir.path() / "new.sec").string();
    publish({"adopt", "--ledger", ledger, "--key", newKey});
    publish({"countersign", "-s", newSec, "--ledger", ledger, "--out-dir", site.string(), "--all"});
    const std::string newLine = newKey + " release key 2027\n";
    release({oldSec, newSec},
            {put("TARQ-OS-keyring-2.pkg", oldLine + newLine + onlineLine, "TARQ-OS-keyring-1")},
            {oldKey, newKey});
    catchUp(current, "TARQ-OS-keyring-2.pkg", "TARQ-OS-tool-1.0.pkg",
            "'release key 2026' and 'release key 2027'");

    // Step 2, the overlap: every release signed by both keys. The machine
    // that missed step 1 (its state holds an index) catches up alone.
    setClock(moment + 2 * day);
    release({oldSec, newSec}, {put("TARQ-OS-tool-2.0.pkg", "tool 2.0\n", "TARQ-OS-tool-1")},
            {oldKey, newKey});
    catchUp(current, "TARQ-OS-keyring-2.pkg", "TARQ-OS-tool-2.0.pkg",
            "'release key 2026' and 'release key 2027'");
    catchUp(missed, "TARQ-OS-keyring-2.pkg", "TARQ-OS-tool-2.0.pkg",
            "'release key 2026' and 'release key 2027'");

    // Step 3: a keyring of the new key alone, still signed by both; then
    // releases of the new key alone, and the index still by both until the
    // old key's window closes: the online key only signs again what release
    // keys signed, so a machine that trusts the old key alone needs the old
    // key's envelope of the index (an expired one counts).
    setClock(moment + 3 * day);
    publish({"sign", "-s", oldSec, "-s", newSec, "--ledger", ledger, "--volg", "next",
             "--geldig-tot", "2028-01-01", "--out-dir", site.string(), "--package",
             put("TARQ-OS-keyring-3.pkg", newLine + onlineLine, "TARQ-OS-keyring-2")});
    release({newSec}, {put("TARQ-OS-tool-2.1.pkg", "tool 2.1\n", "TARQ-OS-tool-2")},
            {oldKey, newKey}, {oldSec, newSec});
    for (const auto* m : {&current, &missed}) {
        catchUp(*m, "TARQ-OS-keyring-3.pkg", "TARQ-OS-tool-2.1.pkg", "'release key 2027'");
    }
    // Published before the rotation, trusted now through the new key alone.
    const Outcome mirror =
        fixture::runProgram(MV_INSTALL_TESTCLOCK,
                            {"mirror", "-k", (current.home / "keyring").string(), "--index",
                             (site / (indexName + ".envelope")).string(), "--index-file",
                             (site / indexName).string(), site.string()},
                            clocked());
    EXPECT_EQ(mirror.status, 0) << mirror.out << mirror.err;
    EXPECT_NE(mirror.out.find("ok\tTARQ-OS-lib-3.0.pkg\tvolg 1, signed by 'release key 2027'"),
              std::string::npos)
        << mirror.out;

    // The machine offline through the whole overlap comes back the day the
    // old key's window closes: the online key's index and the old key's
    // signature on the current keyring take it to the new key.
    fs::copy(offline.home, dir.path() / "later", fs::copy_options::recursive);
    setClock(notAfter);
    refresh({newKey});
    catchUp(offline, "TARQ-OS-keyring-3.pkg", "TARQ-OS-tool-2.1.pkg", "'release key 2027'");

    // One second later the old key verifies nothing for it: the keyring
    // comes by hand, once, and every release after it installs.
    setClock(notAfter + 1);
    const Machine later{dir.path() / "later"};
    const Outcome stranded = install(later, "TARQ-OS-keyring-3.pkg", "keyring");
    EXPECT_EQ(stranded.status, 1);
    EXPECT_NE(stranded.err.find("is signed by 'release key 2026', which was valid only until "
                                "2027-06-30T00:00:00Z"),
              std::string::npos)
        << stranded.err;
    fs::copy_file(site / "TARQ-OS-keyring-3.pkg", later.home / "keyring",
                  fs::copy_options::overwrite_existing);
    catchUp(later, "TARQ-OS-keyring-3.pkg", "TARQ-OS-tool-2.1.pkg", "'release key 2027'");
}

}  // namespace
}  // namespace installtest
