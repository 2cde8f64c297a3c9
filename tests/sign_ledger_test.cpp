// The publisher's ledger of a release series: a volg goes to one release
// only. Every run of the real signer records what it signed, refuses a volg
// that went to something else, survives a malformed ledger only by refusing
// it, writes the record before the envelope, and two runs on one machine
// never both take a volg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.hpp"
#include "support/keyed_test.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::runVerifier;
using fixture::slurp;

class Ledger : public fixture::KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        ledger = key + ".ledger";
        out = (dir.path() / "out").string();
    }
    // The package `name` (TARQ-OS-NAME.pkg) holding `content`.
    std::string package(const std::string& name, const std::string& content) const {
        return dir.write("TARQ-OS-" + name + ".pkg", content);
    }
    Outcome sign(const std::string& volg, const std::vector<std::string>& packages,
                 const std::string& geldigTot = "+30d") const {
        std::vector<std::string> args = {"sign",         "-s",      key,         "--volg", volg,
                                         "--geldig-tot", geldigTot, "--out-dir", out};
        for (const auto& p : packages) args.insert(args.end(), {"--package", p});
        return runSigner(args);
    }
    // sign with the secret key file `with` and `more`, into `ledger` named.
    Outcome signWith(const std::string& with, const std::string& volg,
                     const std::vector<std::string>& packages,
                     std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"sign", "-s",           with,  "--ledger",
                                         ledger, "--volg",       volg,  "--out-dir",
                                         out,    "--geldig-tot", "+30d"};
        for (const auto& p : packages) args.insert(args.end(), {"--package", p});
        args.insert(args.end(), more.begin(), more.end());
        return runSigner(args);
    }
    // The volg of `name`'s envelope, as the verifier reads it with `signer`:
    // its first envelope, or the one of the key `keyOfFile`.
    std::string verifiedVolg(const std::string& name, const std::string& signer,
                             const std::string& keyOfFile = "") const {
        const std::string file =
            "TARQ-OS-" + name + ".pkg" + (keyOfFile.empty() ? "" : "." + keyOfFile) + ".envelope";
        const Outcome verified = runVerifier({signer, out + "/" + file});
        const auto at = verified.out.find("volg=");
        return at == std::string::npos
                   ? "refused"
                   : verified.out.substr(at + 5, verified.out.find('\n', at) - at - 5);
    }
    std::string verifiedVolg(const std::string& name) const {
        return verifiedVolg(name, publicKey);
    }
    std::vector<std::string> ledgerLines() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(ledger));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static void expectRefused(const Outcome& outcome, const std::string& message, int status = 1) {
        EXPECT_EQ(outcome.status, status) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }

    std::string ledger, out;
};

TEST_F(Ledger, AVolgGoesToOneReleaseAndMayOnlyBeReSignedAsItWas) {
    const std::string a = package("a-1.0", "a"), b = package("b-1.0", "b");
    ASSERT_EQ(sign("5", {a}).status, 0);
    expectRefused(sign("5", {b}), "volg 5 was given to TARQ-OS-a-1.0.pkg sha256 " +
                                      fixture::sha256Hex("a") + " (ledger '" + ledger +
                                      "' line 3), not to TARQ-OS-b-1.0.pkg");
    expectRefused(sign("4", {b}),
                  "volg 4 is not greater than volg 5, which this series signed "
                  "before (ledger '" +
                      ledger +
                      "' line 3); consumers would "
                      "refuse it as a replay; use --volg next (6)");
    EXPECT_FALSE(fs::exists(out + "/TARQ-OS-b-1.0.pkg.envelope"));

    // The same naam and sha256 again under their volg: a longer geldig_tot.
    const Outcome extended = sign("5", {a}, "+60d");
    EXPECT_EQ(extended.status, 0) << extended.err;
    package("a-1.0", "changed");
    expectRefused(sign("5", {a}),
                  "volg 5 was given to TARQ-OS-a-1.0.pkg sha256 " + fixture::sha256Hex("a"));

    // A run shares its volg among its packages; a re-run may repeat them
    // but not slip another in.
    const std::string c = package("c-1.0", "c");
    ASSERT_EQ(sign("next", {b, c}).status, 0);
    EXPECT_EQ(verifiedVolg("b-1.0"), "6");
    EXPECT_EQ(verifiedVolg("c-1.0"), "6");
    EXPECT_EQ(sign("6", {c, b}).status, 0);
    expectRefused(sign("6", {b, c, a}), "volg 6 was given to TARQ-OS-b-1.0.pkg");
    ASSERT_EQ(sign("next", {a}).status, 0);
    EXPECT_EQ(verifiedVolg("a-1.0"), "7");

    const std::string at = "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z";
    const std::regex record("[1-9][0-9]* TARQ-OS-[a-c]-1\\.0\\.pkg [0-9a-f]{64} " + at + " " +
                            publicKey);
    const auto lines = ledgerLines();
    ASSERT_EQ(lines.size(), 9u) << slurp(ledger);
    EXPECT_EQ(lines[0], "manifest-sign-ledger 2");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("key " + publicKey + " after 0 " + at)));
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], record)) << lines[i];
    }
    EXPECT_TRUE(lines[8].starts_with("7 TARQ-OS-a-1.0.pkg " + fixture::sha256Hex("changed")));
}

TEST_F(Ledger, SignPayloadAndNamedLedgersKeepTheSameRule) {
    const std::string named = (dir.path() / "elsewhere.ledger").string();
    const auto payload = [&](const std::string& naam) {
        fixture::ManifestFields fields;
        fields.naam = naam;
        fields.volg = 3;
        fields.geldig_tot = 4102444800;
        return dir.write(naam + ".json", fixture::manifestJson(fields));
    };
    ASSERT_EQ(
        runSigner({"sign-payload", "-s", key, "--ledger", named, payload("TARQ-OS-x.pkg")}).status,
        0);
    expectRefused(
        runSigner({"sign-payload", "-s", key, "--ledger", named, payload("TARQ-OS-y.pkg")}),
        "volg 3 was given to TARQ-OS-x.pkg");
    EXPECT_FALSE(fs::exists(ledger)) << "--ledger names the only ledger of the run";
    // The default ledger beside the key is another ledger: a new series,
    // which the key, belonging to the named one, starts only on purpose.
    expectRefused(runSigner({"sign-payload", "-s", key, payload("TARQ-OS-y.pkg")}),
                  "belongs to the series of the ledger '" + named + "'");
    EXPECT_EQ(
        runSigner({"sign-payload", "-s", key, "--new-series", payload("TARQ-OS-y.pkg")}).status, 0);
}

TEST_F(Ledger, AMalformedLedgerIsRefusedNamingTheLine) {
    const std::string a = package("a-1.0", "a");
    const std::string header = "manifest-sign-ledger 1 " + publicKey + "\n";
    const std::string good =
        "3 TARQ-OS-a-1.0.pkg " + fixture::sha256Hex("a") + " 2026-12-01T10:00:00Z\n";
    const std::string series = "manifest-sign-ledger 2\n";
    const auto adopted = [](const std::string& by, const std::string& after) {
        return "key " + by + " after " + after + " 2026-11-30T10:00:00Z\n";
    };
    const auto signedBy = [&](const std::string& by) {
        return good.substr(0, good.size() - 1) + " " + by + "\n";
    };
    const struct {
        std::string content, message;
    } cases[] = {
        {header + good + "garbage\n", "line 3: not VOLG NAAM SHA256 SIGNED-AT KEY"},
        {header + "0" + good.substr(1), "line 2: volg '0' is not an integer from 1"},
        {header + good.substr(0, good.size() - 1), "line 2: cut short (no line feed at its end)"},
        {header + std::string(300, '9') + "\n", "line 2: longer than 256 bytes"},
        {header + "3 TARQ-OS-a-1.0.pkg " + fixture::sha256Hex("a") + " 2026-02-30T10:00:00Z\n",
         "line 2: signing time '2026-02-30T10:00:00Z' is not YYYY-MM-DDTHH:MM:SSZ"},
        {"manifest-sign-ledger 1 " + fixture::testSigner().publicKeyText() + "\n",
         "is the series of the key " + fixture::testSigner().publicKeyText() + ", not of " +
             publicKey},
        {"volg naam\n", "line 1: not 'manifest-sign-ledger 2'"},
        {series + good, "line 2: not VOLG NAAM SHA256 SIGNED-AT KEY"},
        {series + signedBy(publicKey),
         "line 2: signed by the key '" + publicKey + "', which the series has not adopted"},
        // Another key adopted is no licence for a key that never was.
        {series + adopted(publicKey, "0") + signedBy(fixture::testSigner().publicKeyText()),
         "line 3: signed by the key '" + fixture::testSigner().publicKeyText() +
             "', which the series has not adopted"},
        {series + adopted(publicKey, "1") + signedBy(publicKey),
         "line 2: the key is adopted after volg 1, but the highest volg before it is 0"},
        {series + adopted(publicKey, "0") + signedBy(publicKey) + adopted(publicKey, "3"),
         "line 4: the key was adopted before, on line 2"},
        {series + "key " + publicKey + " after 0\n",
         "line 2: not 'key PUBLIC_KEY after VOLG ADOPTED-AT'"},
        {series + adopted(publicKey, "0") + "03" + signedBy(publicKey).substr(1),
         "line 3: volg '03' is not an integer from 1"},
    };
    for (const auto& c : cases) {
        dir.write(fs::path(ledger).filename().string(), c.content);
        expectRefused(sign("9", {a}), "ledger '" + ledger + "'");
        expectRefused(sign("9", {a}), c.message);
        EXPECT_EQ(slurp(ledger), c.content) << "a refused ledger is left as it was";
        EXPECT_FALSE(fs::exists(out + "/TARQ-OS-a-1.0.pkg.envelope"));
    }
}

TEST_F(Ledger, IsSyncedBeforeTheEnvelopeIsReleased) {
    const std::string log = (dir.path() / "log").string();
    const std::string envelope = (dir.path() / "a.envelope").string();
    fixture::RunOptions shimmed;
    shimmed.prefix = fixture::shimmed({"MV_SHIM_LOG=" + log});
    const Outcome signing = runSigner({"sign", "-s", key, "--package", package("a-1.0", "a"),
                                       "--volg", "1", "--geldig-tot", "+1d", "-o", envelope},
                                      shimmed);
    ASSERT_EQ(signing.status, 0) << signing.err;
    const std::string calls = slurp(log);
    const auto synced = calls.find("fsync " + ledger + "\n");
    const auto released = calls.find(" " + envelope + "\n");
    ASSERT_NE(synced, std::string::npos) << calls;
    ASSERT_NE(released, std::string::npos) << calls;
    EXPECT_LT(synced, released) << calls;
}

TEST_F(Ledger, TwoRunsOnOneMachineNeverBothTakeAVolg) {
    // A run waits while another holds the ledger.
    ASSERT_EQ(sign("1", {package("first", "1")}).status, 0);
    const int held = ::open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Outcome waiting;
    std::thread run([&] { waiting = sign("2", {package("second", "2")}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(out + "/TARQ-OS-second.pkg.envelope")) << "signed past the lock";
    ::close(held);
    run.join();
    EXPECT_EQ(waiting.status, 0) << waiting.err;

    // Racing runs for one volg: exactly one gets it.
    std::vector<Outcome> outcomes(4);
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string p = package("race" + std::to_string(i), std::to_string(i));
        racers.emplace_back([&, i, p] { outcomes[i] = sign("3", {p}); });
    }
    for (auto& racer : racers) racer.join();
    int won = 0;
    for (const auto& outcome : outcomes) won += outcome.status == 0;
    EXPECT_EQ(won, 1);
}

// A release series across keys, played as a publisher would: a key
// rotation continues the series' volg after an explicit adoption, a volg
// never goes to two releases whichever key signs, an old release is never
// silently made newer, what names and numbers decide is refused before the
// key is unlocked or a byte hashed, the ledger is read in bounded memory and
// never replaced by an output, and every envelope written is reported.
class Series : public Ledger {
protected:
    void SetUp() override {
        Ledger::SetUp();
        newKey = (dir.path() / "new.sec").string();
        const Outcome made = runSigner({"keygen", "-s", newKey, "--unencrypted"});
        ASSERT_EQ(made.status, 0) << made.err;
        newPublicKey = made.out.substr(0, 43);
    }
    // A manifest JSON file that sign-payload takes.
    std::string payload(fixture::ManifestFields fields = {}) const {
        fields.geldig_tot = 4102444800;
        return dir.write("payload.json", fixture::manifestJson(fields));
    }

    std::string newKey, newPublicKey;
};

TEST_F(Series, ARotationContinuesTheSeriesAfterTheNewKeyIsAdopted) {
    ASSERT_EQ(signWith(key, "next", {package("tool-1.0", "1.0")}).status, 0);
    ASSERT_EQ(signWith(key, "next", {package("tool-1.1", "1.1")}).status, 0);
    const std::string tool12 = package("tool-1.2", "1.2");

    // Before the adoption the new key is not the series', and says how.
    const std::string before = slurp(ledger);
    expectRefused(signWith(newKey, "next", {tool12}),
                  "is the series of the key " + publicKey + ", not of " + newPublicKey +
                      "; to continue this series with the new key, adopt it first: "
                      "manifest-sign adopt --ledger '" +
                      ledger + "' --key " + newPublicKey);
    EXPECT_EQ(slurp(ledger), before);

    // The adoption, as a script does it: the public key file, then again.
    const std::string newPublicFile = dir.write("new.pub", newPublicKey + "\n");
    const Outcome adopted = runSigner({"adopt", "--ledger", ledger, "--key", newPublicFile});
    EXPECT_EQ(adopted.status, 0) << adopted.err;
    EXPECT_EQ(adopted.err, "manifest-sign: ledger '" + ledger + "': key " + newPublicKey +
                               " adopted after volg 2; its --volg next is 3\n");
    const Outcome again =
        runSigner({"adopt", "--quiet", "--ledger", ledger, "--key", newPublicKey});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");

    ASSERT_EQ(signWith(newKey, "next", {tool12}).status, 0);
    EXPECT_EQ(verifiedVolg("tool-1.2", newPublicKey), "3");

    // A volg is the series': the new key cannot give volg 2 to anything
    // else, but may sign the release it went to again (for consumers that
    // trust only the new key), and the old key continues after the new one.
    expectRefused(signWith(newKey, "2", {package("other-1.0", "other")}),
                  "volg 2 was given to TARQ-OS-tool-1.1.pkg sha256 " + fixture::sha256Hex("1.1"));
    ASSERT_EQ(signWith(newKey, "2", {(dir.path() / "TARQ-OS-tool-1.1.pkg").string()}).status, 0);
    // Beside the old key's envelope, which stays for the consumers that
    // trust only the old key.
    EXPECT_EQ(verifiedVolg("tool-1.1", newPublicKey, newPublicKey), "2");
    EXPECT_EQ(verifiedVolg("tool-1.1", publicKey), "2");
    ASSERT_EQ(signWith(key, "next", {package("tool-1.3", "1.3")}).status, 0);
    EXPECT_EQ(verifiedVolg("tool-1.3", publicKey), "4");

    const auto lines = ledgerLines();
    ASSERT_EQ(lines.size(), 8u) << slurp(ledger);
    const std::string at = "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z";
    const auto record = [&](const std::string& volg, const std::string& name,
                            const std::string& content, const std::string& by) {
        return std::regex(volg + " TARQ-OS-" + name + "\\.pkg " + fixture::sha256Hex(content) +
                          " " + at + " " + by);
    };
    EXPECT_EQ(lines[0], "manifest-sign-ledger 2");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("key " + publicKey + " after 0 " + at)));
    EXPECT_TRUE(std::regex_match(lines[2], record("1", "tool-1\\.0", "1.0", publicKey)));
    EXPECT_TRUE(std::regex_match(lines[3], record("2", "tool-1\\.1", "1.1", publicKey)));
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("key " + newPublicKey + " after 2 " + at)))
        << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], record("3", "tool-1\\.2", "1.2", newPublicKey)));
    EXPECT_TRUE(std::regex_match(lines[6], record("2", "tool-1\\.1", "1.1", newPublicKey)));
    EXPECT_TRUE(std::regex_match(lines[7], record("4", "tool-1\\.3", "1.3", publicKey)));
}

TEST_F(Series, ALedgerOfOneKeyFromEarlierReleasesIsReadAndContinued) {
    const std::string old = "manifest-sign-ledger 1 " + publicKey + "\n" +
                            "13 TARQ-OS-tool-1.0.pkg " + fixture::sha256Hex("1.0") +
                            " 2026-12-01T10:00:00Z\n" + "14 TARQ-OS-tool-1.1.pkg " +
                            fixture::sha256Hex("1.1") + " 2026-12-02T10:00:00Z\n";
    dir.write(fs::path(ledger).filename().string(), old);
    expectRefused(signWith(key, "14", {package("other-1.0", "other")}),
                  "volg 14 was given to TARQ-OS-tool-1.1.pkg");
    ASSERT_EQ(runSigner({"adopt", "--ledger", ledger, "--key", newPublicKey}).status, 0);
    ASSERT_EQ(signWith(newKey, "next", {package("tool-1.2", "1.2")}).status, 0);
    EXPECT_EQ(verifiedVolg("tool-1.2", newPublicKey), "15");
    EXPECT_TRUE(slurp(ledger).starts_with(old)) << "earlier lines are never rewritten";
}

TEST_F(Series, AdoptionIsRefusedWhereNoSeriesIsOrTheLedgerIsWrong) {
    const std::string missing = (dir.path() / "typo.ledger").string();
    const struct {
        std::vector<std::string> args;
        std::string message;
        int status;
    } cases[] = {
        {{"adopt", "--key", newPublicKey},
         "give the series' ledger with --ledger FILE and the new key with --key PUBKEY",
         2},
        {{"adopt", "--ledger", ledger}, "and the new key with --key PUBKEY", 2},
        {{"adopt", "--ledger", missing, "--key", newPublicKey},
         "cannot open the ledger '" + missing + "': No such file or directory",
         1},
        {{"adopt", "--ledger", dir.write("empty.ledger", ""), "--key", newPublicKey},
         "holds no series yet: a series begins with the first signature of its first key",
         1},
        {{"adopt", "--ledger", dir.write("bad.ledger", "manifest-sign-ledger 2\nkey x after 0\n"),
          "--key", newPublicKey},
         "line 2: not 'key PUBLIC_KEY after VOLG ADOPTED-AT'",
         1},
        {{"adopt", "--ledger", ledger, "--key", key},
         "is a secret key file; give the public key",
         1},
    };
    ASSERT_EQ(signWith(key, "next", {package("tool-1.0", "1.0")}).status, 0);
    for (const auto& c : cases) expectRefused(runSigner(c.args), c.message, c.status);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Series, AnOldReleaseIsNeverSilentlyMadeNewer) {
    // The recipe that signs everything in dist/ again with --volg next.
    const std::string v10 = package("tool-1.0", "1.0"), v12 = package("tool-1.2", "1.2");
    ASSERT_EQ(signWith(key, "9", {v10}).status, 0);
    ASSERT_EQ(signWith(key, "next", {v12}).status, 0);
    const std::string refusal = "TARQ-OS-tool-1.0.pkg sha256 " + fixture::sha256Hex("1.0") +
                                " was signed as volg 9 (ledger '" + ledger +
                                "' line 3); signed since: volg 10 TARQ-OS-tool-1.2.pkg; volg 11 "
                                "would make this older release newer than those: re-sign it "
                                "under volg 9 to extend geldig_tot, or give --allow-rollback";
    fs::remove_all(out);
    expectRefused(signWith(key, "next", {v10, v12}), refusal);
    expectRefused(signWith(key, "11", {v10}), refusal);
    EXPECT_FALSE(fs::exists(out + "/TARQ-OS-tool-1.0.pkg.envelope"));
    expectRefused(signWith(newKey, "next", {v10}), "adopt it first");

    // The same volg again extends geldig_tot; a rollback meant is allowed.
    ASSERT_EQ(signWith(key, "9", {v10}).status, 0);
    EXPECT_EQ(verifiedVolg("tool-1.0", publicKey), "9");
    ASSERT_EQ(signWith(key, "next", {v10}, {"--allow-rollback"}).status, 0);
    EXPECT_EQ(verifiedVolg("tool-1.0", publicKey), "11");

    // sign-payload keeps the rule.
    fixture::ManifestFields fields;
    fields.naam = "TARQ-OS-tool-1.2.pkg";
    fields.sha256 = fixture::sha256Hex("1.2");
    fields.volg = 12;
    expectRefused(runSigner({"sign-payload", "-s", key, "--ledger", ledger, payload(fields)}),
                  "was signed as volg 10");
}

TEST_F(Series, WhatNamesAndNumbersDecideIsRefusedBeforeTheKeyAndTheHashing) {
    const std::string passphrase = dir.write("passphrase", "secret words\n");
    const std::string sealed = (dir.path() / "sealed.sec").string();
    ASSERT_EQ(runSigner({"keygen", "-s", sealed, "--passphrase-file", passphrase}).status, 0);
    ledger = sealed + ".ledger";
    ASSERT_EQ(signWith(sealed, "5", {package("tool-1.0", "1.0")}, {"--passphrase-file", passphrase})
                  .status,
              0);
    // No terminal to ask on, and a package that blocks whoever opens it: a
    // run that got as far as asking for the passphrase, or as far as
    // hashing (the passphrase given), would not end with these refusals.
    const std::string fifo = (dir.path() / "TARQ-OS-tool-2.0.pkg").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fixture::RunOptions noTerminal;
    noTerminal.prefix = {"setsid", "-w"};
    noTerminal.timeout = std::chrono::seconds(10);
    const std::string taken = "volg 5 was given to TARQ-OS-tool-1.0.pkg sha256 " +
                              fixture::sha256Hex("1.0") + " (ledger '" + ledger +
                              "' line 3), not to TARQ-OS-tool-2.0.pkg; ";
    const std::string older = "volg 4 is not greater than volg 5, which this series signed before";
    for (const auto& unlock :
         {std::vector<std::string>{}, std::vector<std::string>{"--passphrase-file", passphrase}}) {
        for (const auto& [volg, message] : {std::pair{"5", taken}, std::pair{"4", older}}) {
            std::vector<std::string> args = {
                "sign",         "-s",   sealed,      "--ledger", ledger,      "--volg", volg,
                "--geldig-tot", "+30d", "--out-dir", out,        "--package", fifo};
            args.insert(args.end(), unlock.begin(), unlock.end());
            expectRefused(runSigner(args, noTerminal), message);
        }
    }
}

TEST_F(Series, ABadVolgIsACommandLineMistakeNamingNext) {
    for (const std::string volg : {"latest", "0", "-3", "1.0", "+1", "", "9223372036854775808"}) {
        expectRefused(signWith(key, volg, {package("tool-1.0", "1.0")}),
                      "manifest-sign: --volg '" + volg +
                          "' is neither a whole number from 1 to 9223372036854775807 nor next",
                      2);
    }
    EXPECT_FALSE(fs::exists(ledger)) << "a command-line mistake touches nothing";
    // The first volg of a series, and the highest there is.
    ASSERT_EQ(signWith(key, "next", {package("tool-1.0", "1.0")}).status, 0);
    EXPECT_EQ(verifiedVolg("tool-1.0", publicKey), "1");
    ASSERT_EQ(
        signWith(key, "9223372036854775807", {package("tool-1.1", "1.1")}, {"--allow-volg-jump"})
            .status,
        0);
    expectRefused(signWith(key, "next", {package("tool-1.2", "1.2")}), "every volg is used");
}

TEST_F(Series, NoOutputReplacesTheLedger) {
    const std::string p = package("tool-1.0", "1.0");
    const std::string inOut = out + "/TARQ-OS-tool-1.0.pkg.envelope";
    fs::create_directory(out);
    // On the key's first signature, the ledger does not exist yet.
    expectRefused(runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "+30d",
                             "--package", p, "-o", ledger}),
                  "the output '" + ledger + "' is the ledger; it would be destroyed");
    EXPECT_EQ(slurp(ledger), "");
    expectRefused(runSigner({"sign", "-s", key, "--ledger", inOut, "--volg", "next", "--geldig-tot",
                             "+30d", "--package", p, "--out-dir", out}),
                  "the output '" + inOut + "' is the ledger; it would be destroyed");
    expectRefused(runSigner({"sign-payload", "-s", key, "-o", ledger, payload()}),
                  "the output '" + ledger + "' is the ledger; it would be destroyed");
    EXPECT_EQ(slurp(ledger), "");
}

TEST_F(Series, ALargeLedgerIsReadInBoundedMemory) {
    if (fixture::wrapped() || fixture::sanitized) GTEST_SKIP() << "memory is not theirs to judge";
    // 400,000 signatures (78 MB), in the form earlier releases wrote.
    {
        std::ofstream file(ledger, std::ios::binary);
        file << "manifest-sign-ledger 1 " << publicKey << "\n";
        const std::string rest =
            " TARQ-OS-tool-1.0.pkg " + fixture::sha256Hex("1.0") + " 2026-12-01T10:00:00Z\n";
        for (int volg = 1; volg <= 400000; ++volg) file << volg << rest;
    }
    const std::string peak = (dir.path() / "peak").string();
    const fixture::RunOptions measured = fixture::peakMeasured(peak);
    const Outcome signing = runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "+30d",
                                       "--out-dir", out, "--package", package("tool-2.0", "2.0")},
                                      measured);
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(verifiedVolg("tool-2.0", publicKey), "400001");
    EXPECT_LT(std::stol(slurp(peak)), 40 * 1024) << "KiB";
}

TEST_F(Series, EachEnvelopeWrittenIsReportedOnOneLineUnlessQuiet) {
    const std::string a = package("a-1.0", "a"), b = package("b-1.0", "b"),
                      third = package("c-1.0", "c");
    const std::string envelope = (dir.path() / "a.envelope").string();
    const std::string key8 = publicKey.substr(0, 8);
    const std::string withLedger = "--ledger=" + ledger;
    const struct {
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {{"sign", "-s", key, withLedger, "--volg", "1", "--geldig-tot", "+1d", "--package", a, "-o",
          envelope},
         "manifest-sign: signed TARQ-OS-a-1.0.pkg volg 1 key " + key8 + " to '" + envelope + "'\n"},
        {{"sign", "-s", key, withLedger, "--volg", "2", "--geldig-tot", "+1d", "--package", b,
          "--package", third, "--out-dir", out},
         "manifest-sign: signed TARQ-OS-b-1.0.pkg volg 2 key " + key8 + " to '" + out +
             "/TARQ-OS-b-1.0.pkg.envelope'\nmanifest-sign: signed TARQ-OS-c-1.0.pkg volg 2 key " +
             key8 + " to '" + out + "/TARQ-OS-c-1.0.pkg.envelope'\n"},
        {{"sign", "-s", key, withLedger, "--volg", "3", "--geldig-tot", "+1d", "--naam",
          "TARQ-OS-d.pkg", "--sha256", fixture::sha256Hex("d")},
         "manifest-sign: signed TARQ-OS-d.pkg volg 3 key " + key8 + " to standard output\n"},
        {{"sign-payload", "-s", key, withLedger, payload()},
         "manifest-sign: signed TARQ-OS-editor-2.4.1.pkg volg 42 key " + key8 +
             " to standard output\n"},
    };
    for (const auto& run : cases) {
        const Outcome signing = runSigner(run.args);
        EXPECT_EQ(signing.status, 0) << signing.err;
        EXPECT_EQ(signing.err, run.report);
        auto quiet = run.args;
        quiet.push_back("--quiet");
        const Outcome quietly = runSigner(quiet);
        EXPECT_EQ(quietly.status, 0) << quietly.err;
        EXPECT_EQ(quietly.err, "");
    }
}

}  // namespace
