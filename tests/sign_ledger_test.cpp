// The publisher's ledger: a volg goes to one release only. Every run of the
// real signer records what it signed beside the key, refuses a volg that
// went to something else, survives a malformed ledger only by refusing it,
// writes the record before the envelope, and two runs on one machine never
// both take a volg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
    std::string verifiedVolg(const std::string& name) const {
        const Outcome verified =
            runVerifier({publicKey, out + "/TARQ-OS-" + name + ".pkg.envelope"});
        const auto at = verified.out.find("volg=");
        return at == std::string::npos
                   ? "refused"
                   : verified.out.substr(at + 5, verified.out.find('\n', at) - at - 5);
    }
    static void expectRefused(const Outcome& outcome, const std::string& message) {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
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
    std::vector<std::string> lines;
    std::istringstream in(slurp(ledger));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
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
    EXPECT_EQ(runSigner({"sign-payload", "-s", key, payload("TARQ-OS-y.pkg")}).status, 0)
        << "the default ledger beside the key is another ledger";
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
    shimmed.prefix = {"env", std::string("LD_PRELOAD=") + MV_SHIM_LIBRARY, "MV_SHIM_LOG=" + log};
    if (fixture::sanitized) shimmed.prefix.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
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

}  // namespace
