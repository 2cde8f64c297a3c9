// The publisher's side of a key rotation: several keys in one run, one
// envelope each, placed so that adding a signature never takes another
// key's away and a new release leaves nothing of the old one; countersign
// for what is already published; the online key's daily signature on the
// index, on a machine without the release keys; and the guards for the
// publisher's slips (a forgotten --ledger, a jump of the volg).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

const std::string indexName = "TARQ-OS-index.pkg";

class Rotation : public fixture::KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        ledger = key + ".ledger";
        out = (dir.path() / "dist").string();
        fs::create_directories(out);
        newKey = (dir.path() / "new.sec").string();
        const Outcome made = runSigner({"keygen", "-s", newKey, "--unencrypted"});
        ASSERT_EQ(made.status, 0) << made.err;
        newPublicKey = made.out.substr(0, 43);
    }
    // A package in the output directory, as a release lays them out.
    std::string package(const std::string& name, const std::string& content) const {
        return dir.write("dist/" + name, content);
    }
    static Outcome run(std::vector<std::string> args) {
        args.push_back("-q");
        return runSigner(args);
    }
    // sign with `keys` ("-s FILE" each) and `more`, into the output directory.
    Outcome sign(const std::vector<std::string>& keys, const std::string& volg,
                 const std::vector<std::string>& packages, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"sign", "--volg",    volg, "--geldig-tot",
                                         "+30d", "--out-dir", out};
        for (const auto& k : keys) args.insert(args.end(), {"-s", k});
        for (const auto& p : packages) args.insert(args.end(), {"--package", p});
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // The summary manifest-verify prints for the file `name` of the output
    // directory under `publicKeyText`; "refused" when it refuses.
    std::string verified(const std::string& name, const std::string& publicKeyText) const {
        const Outcome verdict = runVerifier({publicKeyText, out + "/" + name});
        return verdict.status == 0 ? verdict.out : "refused";
    }
    static std::string keyed(const std::string& name, const std::string& publicKeyText) {
        return name + "." + publicKeyText + ".envelope";
    }
    std::vector<std::string> lines(const std::string& path) const {
        std::vector<std::string> found;
        std::istringstream in(slurp(path));
        for (std::string line; std::getline(in, line);) found.push_back(line);
        return found;
    }
    // The payload segment of an envelope file: what its signature covers.
    std::string payloadSegment(const std::string& name) const {
        const std::string text = slurp(out + "/" + name);
        return text.substr(0, text.find('.'));
    }
    static void expectRefused(const Outcome& outcome, const std::string& message, int status = 1) {
        EXPECT_EQ(outcome.status, status) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
    }
    Outcome adoptNewKey() const {
        return runSigner({"adopt", "-q", "--ledger", ledger, "--key", newPublicKey});
    }

    std::string ledger, out, newKey, newPublicKey;
};

TEST_F(Rotation, SeveralKeysSignEveryReleaseWithAnEnvelopeEach) {
    const std::string a = package("TARQ-OS-a-1.0.pkg", "a"), b = package("TARQ-OS-b-1.0.pkg", "b");
    const Outcome both = sign({key, newKey}, "next", {a, b});
    ASSERT_EQ(both.status, 0) << both.err;
    for (const std::string name : {"TARQ-OS-a-1.0.pkg", "TARQ-OS-b-1.0.pkg"}) {
        SCOPED_TRACE(name);
        const std::string content = name == std::string("TARQ-OS-a-1.0.pkg") ? "a" : "b";
        const std::string summary =
            "naam=" + name + "\nsha256=" + fixture::sha256Hex(content) + "\nvolg=1\n";
        EXPECT_TRUE(verified(name + ".envelope", publicKey).starts_with(summary));
        EXPECT_TRUE(verified(keyed(name, newPublicKey), newPublicKey).starts_with(summary));
        EXPECT_EQ(verified(name + ".envelope", newPublicKey), "refused");
    }
    // The series begins with both keys; each signature is a line of its own.
    const auto recorded = lines(ledger);
    ASSERT_EQ(recorded.size(), 7u) << slurp(ledger);
    EXPECT_TRUE(recorded[1].starts_with("key " + publicKey + " after 0 "));
    EXPECT_TRUE(recorded[2].starts_with("key " + newPublicKey + " after 0 "));
    EXPECT_TRUE(recorded[6].ends_with(" " + newPublicKey));

    // Again with the keys the other way round (the series' ledger named:
    // the default follows the first key): each key's envelope stays where
    // it is, whichever key comes first.
    ASSERT_EQ(sign({newKey, key}, "1", {a}, {"--ledger", ledger}).status, 0);
    EXPECT_NE(verified("TARQ-OS-a-1.0.pkg.envelope", publicKey), "refused");
    EXPECT_NE(verified(keyed("TARQ-OS-a-1.0.pkg", newPublicKey), newPublicKey), "refused");
    EXPECT_FALSE(fs::exists(out + "/" + keyed("TARQ-OS-a-1.0.pkg", publicKey)));

    // With -o, the further keys' envelopes go beside OUT; two envelopes
    // cannot go to one file or to standard output.
    const std::string named = (dir.path() / "a.envelope").string();
    const Outcome toFile = run({"sign", "-s", key, "-s", newKey, "--volg", "1", "--geldig-tot",
                                "+30d", "--package", a, "-o", named});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(
        runVerifier({newPublicKey, (dir.path() / ("a." + newPublicKey + ".envelope")).string()})
            .status,
        0);
    for (const std::vector<std::string>& target :
         {std::vector<std::string>{"-o", (dir.path() / "a.out").string()},
          std::vector<std::string>{}}) {
        std::vector<std::string> args = {
            "sign", "-s", key, "-s", newKey, "--volg", "1", "--geldig-tot", "+30d", "--package", a};
        args.insert(args.end(), target.begin(), target.end());
        expectRefused(run(args), "several keys write several envelopes", 2);
    }
    expectRefused(sign({key, key}, "1", {a}), "is given twice");
    // Every key file is an input no output may replace, the second too.
    const fs::path second = dir.path() / ("b." + newPublicKey + ".envelope");
    fs::create_hard_link(newKey, second);
    expectRefused(run({"sign", "-s", key, "-s", newKey, "--volg", "1", "--geldig-tot", "+30d",
                       "--package", a, "-o", (dir.path() / "b.envelope").string()}),
                  "the output '" + second.string() + "' is the secret key file");
}

// One --passphrase-file for every sealed key is read once (so it may be
// standard input); several go to the keys in order. The sealed keys are
// written with small Argon2id limits (fixture::sealedKeyFile), so that
// unlocking them takes a moment.
TEST_F(Rotation, PassphraseFilesGoToTheKeysInOrderOrOneToAll) {
    const std::string passphrase = dir.write("passphrase", "pw\n");
    const std::string wrong = dir.write("wrong", "not it\n");
    std::vector<std::string> sealed;
    for (const unsigned char step : {3, 5}) {
        // GCC 12 warns wrongly (-Wrestrict) on "s" + std::to_string(step) + ".sec".
        std::string name = "s0.sec";
        name[1] = static_cast<char>('0' + step);
        sealed.push_back(dir.write(name, fixture::sealedKeyFile("pw", step).text));
        fs::permissions(sealed.back(), fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string a = package("TARQ-OS-a-1.0.pkg", "a");
    std::vector<std::string> args = {"sign",   "-s",        sealed[0],  "-s",        sealed[1],
                                     "--volg", "1",         "--ledger", ledger,      "--geldig-tot",
                                     "+30d",   "--out-dir", out,        "--package", a};
    fixture::RunOptions fromStdin;
    fromStdin.prefix = {"sh", "-c", "printf 'pw\\n' | \"$@\"", "sh"};
    std::vector<std::string> once = args;
    once.insert(once.end(), {"--passphrase-file", "-"});
    const Outcome shared = runSigner(once, fromStdin);
    EXPECT_EQ(shared.status, 0) << shared.err;

    // The first file goes to the first key (which it does not open).
    std::vector<std::string> paired = args;
    paired.insert(paired.end(), {"--passphrase-file", wrong, "--passphrase-file", passphrase});
    expectRefused(runSigner(paired), "key file '" + sealed[0] + "'");
    paired.insert(paired.end(), {"--passphrase-file", passphrase});
    expectRefused(runSigner(paired), "give --passphrase-file once for every -s", 2);
}

TEST_F(Rotation, AnotherKeysEnvelopeOfTheReleaseStaysAndAnEarlierReleasesGoes) {
    const std::string tool = package("TARQ-OS-tool-1.0.pkg", "1.0");
    ASSERT_EQ(sign({key}, "next", {tool}).status, 0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const std::string first = "TARQ-OS-tool-1.0.pkg.envelope";
    const std::string byNew = keyed("TARQ-OS-tool-1.0.pkg", newPublicKey);
    const std::string oldEnvelope = slurp(out + "/" + first);

    // The new key signs the same release: beside the old key's, which stays.
    ASSERT_EQ(sign({newKey}, "1", {tool}, {"--ledger", ledger}).status, 0);
    EXPECT_EQ(slurp(out + "/" + first), oldEnvelope);
    EXPECT_NE(verified(byNew, newPublicKey), "refused");
    // The old key alone extends its own: the new key's stays too.
    const std::string newEnvelope = slurp(out + "/" + byNew);
    ASSERT_EQ(run({"sign", "-s", key, "--volg", "1", "--geldig-tot", "+60d", "--out-dir", out,
                   "--package", tool})
                  .status,
              0);
    EXPECT_NE(slurp(out + "/" + first), oldEnvelope);
    EXPECT_EQ(slurp(out + "/" + byNew), newEnvelope);

    // A new release under the same name (the package changed), signed by
    // the old key alone: its envelope replaces the old key's, and the new
    // key's envelope of the earlier release, which would contradict it, goes.
    package("TARQ-OS-tool-1.0.pkg", "1.0 rebuilt");
    ASSERT_EQ(sign({key}, "next", {tool}).status, 0);
    EXPECT_TRUE(verified(first, publicKey).find("volg=2\n") != std::string::npos);
    EXPECT_FALSE(fs::exists(out + "/" + byNew));

    // Something that is not an envelope under a key's name is never
    // replaced, and refuses the run before anything is signed.
    dir.write("dist/" + byNew, "my notes\n");
    const std::string before = slurp(ledger);
    expectRefused(sign({key, newKey}, "2", {tool}, {"--ledger", ledger}),
                  "exists and is not an envelope; it is never replaced");
    EXPECT_EQ(slurp(ledger), before);
    EXPECT_EQ(slurp(out + "/" + byNew), "my notes\n");
}

// A keyring or revocation release that would strand the machines is not
// signed: what the package is, is read from it (a keyring listing a key that
// signs it, or a list of keys to revoke from the keyring published in the
// directory), never from a flag. Each refusal writes nothing;
// --allow-stranding signs anyway and says what it let through.
TEST_F(Rotation, AKeyringReleaseThatWouldStrandAMachineIsNotSigned) {
    const Outcome online =
        runSigner({"keygen", "-s", (dir.path() / "online.sec").string(), "--unencrypted"});
    ASSERT_EQ(online.status, 0) << online.err;
    const std::string onlineKey = online.out.substr(0, 43);
    const std::string release = publicKey + " release key 2026\n";
    const std::string index = "";
    const std::string onlineLine = onlineKey + " scope=" + indexName + " online index key\n";
    // The published keyring: the release key, and the online key that
    // signs the index again.
    ASSERT_EQ(sign({key}, "next",
                   {package("TARQ-OS-keyring-1.pkg", release + onlineLine + index),
                    package("TARQ-OS-tool-1.0.pkg", "1.0")})
                  .status,
              0);
    ASSERT_EQ(run({"index", "-s", key, "--out-dir", out, "--naam", indexName}).status, 0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const std::string next = publicKey + " release key 2026\n" + newPublicKey +
                             " release key 2027\n" + onlineLine + index;
    const std::string published = out + "/TARQ-OS-keyring-1.pkg";
    const struct {
        const char* name;
        std::string naam, text;
        std::vector<std::string> keys;
        std::string reason;  // empty: signed
    } cases[] = {
        {"the next keyring signed by the new key alone, during the overlap",
         "TARQ-OS-keyring-2.pkg",
         next,
         {newKey},
         "reads as a keyring release (a keyring that lists a key signing it), and machines "
         "holding the keyring now published, '" +
             published +
             "', could not admit it: it would be signed by 0 keys that keyring trusts now for "
             "'TARQ-OS-keyring-2.pkg' and needs 1"},
        {"two keys asked for the index, one of them the online key",
         "TARQ-OS-keyring-2.pkg",
         release + onlineLine + "threshold 2 " + indexName + "\n",
         {key},
         "the keyring it leaves: keyring '" + out +
             "/TARQ-OS-keyring-2.pkg' could never admit the index '" + indexName +
             "' the machine follows: of the keys it trusts now that may sign it, 1 is not a key "
             "for the index alone, and it needs 2 keys"},
        {"the release key confined to this keyring release",
         "TARQ-OS-keyring-2.pkg",
         publicKey + " scope=TARQ-OS-keyring-2.pkg release key\n" + newPublicKey +
             " release key 2027\n" + onlineLine + "threshold 2 TARQ-OS-keyring-*.pkg\n",
         {key},
         "covers every release of the series 'TARQ-OS-keyring-*.pkg'"},
        // The release key still carries the index: nothing is stranded.
        {"a revocation list of the online key",
         "TARQ-OS-revocations-1.pkg",
         onlineKey + "\n",
         {key},
         ""},
        {"the next keyring signed by both keys", "TARQ-OS-keyring-2.pkg", next, {key, newKey}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = package(c.naam, c.text);
        const std::string before = slurp(ledger);
        const Outcome outcome = sign(c.keys, "next", {path}, {"--ledger", ledger});
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            continue;
        }
        expectRefused(outcome, c.reason);
        EXPECT_NE(outcome.err.find("not signed (--allow-stranding signs it anyway"),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(slurp(ledger), before);
        EXPECT_FALSE(fs::exists(path + ".envelope"));
    }
    // The override signs the new-key-only keyring, saying what it let through.
    package("TARQ-OS-keyring-2.pkg", next + "# again\n");
    const Outcome overridden = runSigner(
        {"sign", "-s", newKey, "--ledger", ledger, "--volg", "next", "--geldig-tot", "+30d",
         "--out-dir", out, "--package", out + "/TARQ-OS-keyring-2.pkg", "--allow-stranding"});
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_NE(overridden.err.find("manifest-sign: --allow-stranding: signing it anyway: '" + out +
                                  "/TARQ-OS-keyring-2.pkg' reads as a keyring release"),
              std::string::npos)
        << overridden.err;
    const auto recorded = lines(ledger);
    EXPECT_TRUE(recorded.back().find(" TARQ-OS-keyring-2.pkg ") != std::string::npos &&
                recorded.back().ends_with(" " + newPublicKey))
        << recorded.back();
}

// countersign gives everything still published a signature of the new key,
// under its recorded volg, with its payload as it was: the same bytes.
TEST_F(Rotation, CountersignSignsWhatIsPublishedUnderItsRecordedVolg) {
    const std::string a = package("TARQ-OS-a-1.0.pkg", "a"), b = package("TARQ-OS-b-1.0.pkg", "b");
    const std::string c = package("TARQ-OS-c-1.0.pkg", "c"), d = package("TARQ-OS-d-1.0.pkg", "d");
    ASSERT_EQ(sign({key}, "next", {a, b}).status, 0);
    ASSERT_EQ(sign({key}, "next", {c}).status, 0);
    ASSERT_EQ(run({"sign", "-s", key, "--volg", "next", "--geldig-tot", "4", "--allow-expired",
                   "--out-dir", out, "--package", d})
                  .status,
              0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const auto countersign = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"countersign", "-s", newKey, "--out-dir", out};
        args.insert(args.end(), more.begin(), more.end());
        return runSigner(args);
    };

    // Forgetting --ledger is refused, naming the series' ledger.
    expectRefused(countersign({"--all"}),
                  "belongs to the series of the ledger '" + fs::canonical(ledger).string() + "'");
    const Outcome all = countersign({"--ledger", ledger, "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find("passed over 'TARQ-OS-d-1.0.pkg' expired at 1970-01-01T00:00:04Z"),
              std::string::npos)
        << all.err;
    for (const auto& [name, volg] : {std::pair<std::string, std::string>{"TARQ-OS-a-1.0.pkg", "1"},
                                     {"TARQ-OS-b-1.0.pkg", "1"},
                                     {"TARQ-OS-c-1.0.pkg", "2"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(payloadSegment(keyed(name, newPublicKey)), payloadSegment(name + ".envelope"));
        EXPECT_NE(verified(keyed(name, newPublicKey), newPublicKey).find("volg=" + volg + "\n"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(out + "/" + keyed("TARQ-OS-d-1.0.pkg", newPublicKey)));
    const auto recorded = lines(ledger);
    EXPECT_TRUE(recorded.back().starts_with("2 TARQ-OS-c-1.0.pkg " + fixture::sha256Hex("c")))
        << recorded.back();
    EXPECT_TRUE(recorded.back().ends_with(" " + newPublicKey));

    expectRefused(countersign({"--ledger", ledger, "--naam", "TARQ-OS-d-1.0.pkg"}),
                  "'TARQ-OS-d-1.0.pkg' expired at 1970-01-01T00:00:04Z (every envelope of it): "
                  "sign it again under volg 3 rather than countersign it");
    expectRefused(countersign({"--ledger", ledger, "--naam", "TARQ-OS-e-1.0.pkg"}),
                  "no envelope of 'TARQ-OS-e-1.0.pkg'");
    expectRefused(countersign({"--ledger", ledger}), "--naam NAAM (once or more), or --all", 2);

    // A release the ledger does not record is not the series': the message
    // asks whether the ledger is the right one.
    const std::string stranger = package("TARQ-OS-x-1.0.pkg", "x");
    ASSERT_EQ(
        run({"sign", "-s", key, "--ledger", (dir.path() / "other.ledger").string(), "--new-series",
             "--volg", "1", "--geldig-tot", "+30d", "--out-dir", out, "--package", stranger})
            .status,
        0);
    expectRefused(countersign({"--ledger", ledger, "--naam", "TARQ-OS-x-1.0.pkg"}),
                  "give it with --ledger FILE");
}

// With --geldig-tot, only geldig_tot changes: every other key of the
// payload, extra keys included, as it was, in its order (judged by
// Python's base64 and json).
TEST_F(Rotation, CountersignChangesOnlyGeldigTotWhenTold) {
    const std::string payload =
        R"({"soort":"pkg-manifest","notes":{"x":[1,"\u00e9"]},"naam":"TARQ-OS-a.pkg","sha256":")" +
        fixture::ManifestFields().sha256 + R"(","volg":5,"geldig_tot":4102444800})";
    ASSERT_EQ(run({"sign-payload", "-s", key, dir.write("payload.json", payload), "-o",
                   out + "/TARQ-OS-a.pkg.envelope"})
                  .status,
              0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const Outcome countersigned =
        run({"countersign", "-s", newKey, "--ledger", ledger, "--out-dir", out, "--naam",
             "TARQ-OS-a.pkg", "--geldig-tot", "4102531200"});
    ASSERT_EQ(countersigned.status, 0) << countersigned.err;
    const Outcome python = fixture::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import base64, json, sys\n"
         "seg = open(sys.argv[1]).read().split('.')[0]\n"
         "doc = json.loads(base64.urlsafe_b64decode(seg + '=' * (-len(seg) % 4)))\n"
         "print(list(doc.items()))",
         out + "/" + keyed("TARQ-OS-a.pkg", newPublicKey)});
    EXPECT_EQ(python.out,
              "[('soort', 'pkg-manifest'), ('notes', {'x': [1, 'é']}), ('naam', "
              "'TARQ-OS-a.pkg'), ('sha256', '" +
                  fixture::ManifestFields().sha256 +
                  "'), ('volg', 5), ('geldig_tot', 4102531200)]\n")
        << python.err;
}

// A key adopted into a series never starts another because --ledger was
// forgotten: the record adopt leaves names the series' ledger. A new series
// is started only on purpose.
TEST_F(Rotation, AForgottenLedgerNeverStartsANewSeries) {
    const std::string tool = package("TARQ-OS-tool-1.0.pkg", "1.0");
    ASSERT_EQ(sign({key}, "next", {tool}).status, 0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const std::string series = fs::canonical(ledger).string();
    const std::string tool2 = package("TARQ-OS-tool-2.0.pkg", "2.0");
    expectRefused(sign({newKey}, "next", {tool2}),
                  "the key " + newPublicKey + " belongs to the series of the ledger '" + series +
                      "', and the ledger '" + newKey +
                      ".ledger' holds no series: signing would start a new series at volg 1, "
                      "which consumers of that series refuse as older; give --ledger '" +
                      series + "' (or --new-series to start a series here on purpose)");
    EXPECT_FALSE(fs::exists(newKey + ".ledger")) << "a refused run leaves no empty ledger";
    EXPECT_FALSE(fs::exists(out + "/TARQ-OS-tool-2.0.pkg.envelope"));
    // The same slip with index, and with a ledger named that holds nothing.
    expectRefused(run({"index", "-s", newKey, "--out-dir", out, "--naam", indexName}),
                  "belongs to the series of the ledger '" + series + "'");
    expectRefused(sign({newKey}, "next", {tool2}, {"--ledger", (dir.path() / "typo").string()}),
                  "give --ledger '" + series + "'");

    ASSERT_EQ(sign({newKey}, "next", {tool2}, {"--ledger", ledger}).status, 0);
    EXPECT_NE(verified("TARQ-OS-tool-2.0.pkg.envelope", newPublicKey).find("volg=2\n"),
              std::string::npos);
    // On purpose: a series of its own, in the key's own ledger; and never
    // "on purpose" over a ledger that holds a series.
    const std::string other = package("TARQ-OS-other-1.0.pkg", "other");
    ASSERT_EQ(sign({newKey}, "next", {other}, {"--new-series"}).status, 0);
    EXPECT_NE(verified("TARQ-OS-other-1.0.pkg.envelope", newPublicKey).find("volg=1\n"),
              std::string::npos);
    expectRefused(sign({newKey}, "next", {other}, {"--ledger", ledger, "--new-series"}),
                  "--new-series: the ledger '" + ledger + "' already holds a series");
}

// The record is a file of lines that is read strictly, and a ledger it
// names that is gone holds no series.
TEST_F(Rotation, TheSeriesRecordIsReadStrictly) {
    const std::string tool = package("TARQ-OS-tool-1.0.pkg", "1.0");
    ASSERT_EQ(sign({key}, "next", {tool}).status, 0);
    const std::string record =
        std::string(std::getenv("XDG_CONFIG_HOME")) + "/manifest-sign/" + publicKey + ".series";
    EXPECT_EQ(slurp(record), "manifest-sign-series 1\n" + fs::canonical(ledger).string() + "\n");
    const std::string elsewhere = (dir.path() / "elsewhere.ledger").string();
    const struct {
        const char* name;
        std::string text, refusal;
    } cases[] = {
        {"another header", "manifest-sign-series 2\n", "line 1: not 'manifest-sign-series 1'"},
        {"a relative path", "manifest-sign-series 1\nrelease.sec.ledger\n",
         "line 2: not an absolute path"},
        {"cut short", "manifest-sign-series 1\n/x", "line 2: cut short"},
        {"a ledger that is gone", "manifest-sign-series 1\n/nonexistent/ledger\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(record, std::ios::trunc) << c.text;
        const Outcome outcome = sign({key}, "next", {tool}, {"--ledger", elsewhere});
        if (c.refusal.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            fs::remove(elsewhere);
        } else {
            expectRefused(outcome, "series record '" + record + "' " + c.refusal);
        }
    }
}

// The records directory decides whether a forgotten --ledger is caught:
// another user who could change it could remove a key's record. It is
// taken as the installer takes a state: this user's or root's, and
// writable by neither group nor others (0755 is the limit; 0775 and 0757
// are one bit past it). A record in it is held to the same rule. A refused
// run signs nothing, records nothing and says how to mend it.
TEST_F(Rotation, TheRecordsDirectoryIsTakenOnlyWhenPrivate) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    const fs::path config = dir.path() / "config";
    const fs::path records = config / "manifest-sign";
    const std::string tool = package("TARQ-OS-tool-1.0.pkg", "1.0");
    fixture::RunOptions ownConfig;
    ownConfig.prefix = {"env", "XDG_CONFIG_HOME=" + config.string()};
    ASSERT_EQ(runSigner({"sign", "-q", "-s", key, "--volg", "next", "--geldig-tot", "+30d",
                         "--out-dir", out, "--package", tool},
                        ownConfig)
                  .status,
              0);
    const fs::path record = records / (publicKey + ".series");
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);
    const std::string shown = "'" + records.string() + "'";
    const struct {
        const char* name;
        fs::path changed;
        ::uid_t owner;
        ::mode_t mode;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"another user's directory", records, 65534, 0700,
         "records directory " + shown +
             " belongs to user 65534, neither to this run's user (0) nor to root, and that "
             "user could remove or change a key's series record, and so switch off the "
             "refusal of a run that forgot --ledger; if it is this user's, give it back (chown "
             "0 " +
             shown + "), else move it away"},
        {"a directory open to everyone", records, 0, 0777,
         "records directory " + shown +
             " has mode 0777: other users could remove or change "
             "a key's series record, and so switch off the refusal "
             "of a run that forgot --ledger; make it private with: "
             "chmod 700 " +
             shown},
        {"a directory its group may write", records, 0, 0770, "has mode 0770"},
        {"one bit past the limit, for the group", records, 0, 0775, "has mode 0775"},
        {"one bit past the limit, for others", records, 0, 0757, "has mode 0757"},
        {"at the limit", records, 0, 0755, ""},
        {"another user's record", record, 65534, 0600,
         "series record '" + record.string() + "' belongs to user 65534"},
        {"a record others may write", record, 0, 0622, "has mode 0622: other users can change it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(c.changed.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
        const std::string ledgerBefore = slurp(ledger);
        const std::string envelopeBefore = slurp(out + "/TARQ-OS-tool-1.0.pkg.envelope");
        const Outcome signedAgain =
            runSigner({"sign", "-q", "-s", key, "--volg", "1", "--geldig-tot", "+60d", "--out-dir",
                       out, "--package", tool},
                      ownConfig);
        // adopt writes a record too (the new key's, in the directory).
        const Outcome adopted =
            runSigner({"adopt", "-q", "--ledger", ledger, "--key", newPublicKey}, ownConfig);
        if (c.refusal.empty()) {
            EXPECT_EQ(signedAgain.status, 0) << signedAgain.err;
            EXPECT_EQ(adopted.status, 0) << adopted.err;
        } else {
            expectRefused(signedAgain, c.refusal);
            if (c.changed == records) expectRefused(adopted, c.refusal);
            EXPECT_EQ(slurp(ledger), ledgerBefore);
            EXPECT_EQ(slurp(out + "/TARQ-OS-tool-1.0.pkg.envelope"), envelopeBefore);
        }
        ASSERT_EQ(::chown(c.changed.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(c.changed.c_str(), c.changed == records ? 0700 : 0600), 0);
    }
}

// countersign --geldig-tot gives the packages a new lifetime, never the
// release index: the index keeps its own (a day by default), or a mirror
// could replay it for as long as the packages last.
TEST_F(Rotation, CountersignNeverExtendsTheIndex) {
    const std::string tool = package("TARQ-OS-tool-1.0.pkg", "1.0");
    ASSERT_EQ(sign({key}, "next", {tool}).status, 0);
    ASSERT_EQ(run({"index", "-s", key, "--out-dir", out, "--naam", indexName}).status, 0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const Outcome all = runSigner({"countersign", "-s", newKey, "--ledger", ledger, "--out-dir",
                                   out, "--all", "--geldig-tot", "+365d"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find("the release index '" + indexName + "' keeps its geldig_tot"),
              std::string::npos)
        << all.err;
    // The index: the same payload, its geldig_tot too.
    EXPECT_EQ(payloadSegment(keyed(indexName, newPublicKey)),
              payloadSegment(indexName + ".envelope"));
    EXPECT_NE(verified(keyed(indexName, newPublicKey), newPublicKey), "refused");
    // The package: its new lifetime.
    const std::string before = verified("TARQ-OS-tool-1.0.pkg.envelope", publicKey);
    const std::string after = verified(keyed("TARQ-OS-tool-1.0.pkg", newPublicKey), newPublicKey);
    const auto geldigTot = [](const std::string& summary) {
        return std::stoll(summary.substr(summary.find("geldig_tot=") + 11));
    };
    EXPECT_GT(geldigTot(after), geldigTot(before) + 300LL * 86400) << after;
}

// A volg more than 1000 above next is a slip (or a stolen key) that would
// end the series: refused by every command that takes one, unless
// --allow-volg-jump. Exactly 1000 above is taken.
TEST_F(Rotation, AVolgFarAboveNextNeedsAnExplicitOption) {
    const std::string payload = [&] {
        fixture::ManifestFields fields;
        fields.naam = "TARQ-OS-p.pkg";
        fields.volg = 8 + 1001;
        fields.geldig_tot = 4102444800;
        return dir.write("payload.json", fixture::manifestJson(fields));
    }();
    const std::string b = dir.write("TARQ-OS-b-1.0.pkg", "b");
    const std::string envelope = (dir.path() / "p.envelope").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
    } refused[] = {
        {"sign",
         {"sign", "-s", key, "--volg", "1009", "--geldig-tot", "+30d", "--package", b, "-o",
          envelope}},
        {"sign-payload", {"sign-payload", "-s", key, payload, "-o", envelope}},
        {"index", {"index", "-s", key, "--volg", "1009", "--out-dir", out, "--naam", indexName}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A series whose next volg is 8.
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove(ledger);
        ASSERT_EQ(sign({key}, "7", {package("TARQ-OS-a-1.0.pkg", "a")}).status, 0);
        expectRefused(run(c.args), "volg 1009 is 1001 above the series' next volg 8 (ledger '" +
                                       ledger + "'): a volg more than 1000 above next is refused");
        std::vector<std::string> allowed = c.args;
        allowed.push_back("--allow-volg-jump");
        const Outcome taken = run(allowed);
        EXPECT_EQ(taken.status, 0) << taken.err;
    }
    const Outcome atTheStep = sign({key}, "next", {package("TARQ-OS-c-1.0.pkg", "c")});
    ASSERT_EQ(atTheStep.status, 0) << atTheStep.err;
    const Outcome exactly = sign({key}, "2011", {package("TARQ-OS-d-1.0.pkg", "d")});
    EXPECT_EQ(exactly.status, 0) << exactly.err << " (next is 1011: 1000 above it is taken)";
}

// The online machine holds the online key, the index and its envelopes, and
// the release keys' public halves: no release key, no ledger of the series.
class OnlineIndexKey : public Rotation {
protected:
    void SetUp() override {
        Rotation::SetUp();
        ASSERT_EQ(sign({key}, "next", {package("TARQ-OS-tool-1.0.pkg", "tool 1.0\n")}).status, 0);
        ASSERT_EQ(
            run({"index", "-s", key, "--out-dir", out, "--naam", indexName, "--geldig-tot", "+30d"})
                .status,
            0);
        fs::create_directories(host / "site");
        online = (host / "online.sec").string();
        const Outcome made = runSigner({"keygen", "-s", online, "--unencrypted"});
        ASSERT_EQ(made.status, 0) << made.err;
        onlinePublicKey = made.out.substr(0, 43);
        copyIndex();
        setClock(moment);
    }
    // The index and its envelopes as the publisher uploads them.
    void copyIndex() const {
        for (const std::string& name : {indexName, indexName + ".envelope"}) {
            fs::copy_file(out + "/" + name, host / "site" / name,
                          fs::copy_options::overwrite_existing);
        }
    }
    void setClock(std::int64_t seconds) const {
        dir.write("clock", std::to_string(seconds) + "\n");
    }
    fixture::RunOptions clocked() const {
        return {.prefix = fixture::withClock(dir.path() / "clock")};
    }
    // refresh-index with the release key `releaseKey` (by default the
    // publisher's) for the release `naam` (by default the index).
    Outcome refresh(const std::string& releaseKey = "", const std::string& naam = indexName) const {
        return fixture::runProgram(MV_SIGN_TESTCLOCK,
                                   {"refresh-index", "-q", "-s", online, "--release-key",
                                    releaseKey.empty() ? publicKey : releaseKey, "--out-dir",
                                    (host / "site").string(), "--naam", naam},
                                   clocked());
    }
    std::string onSite(const std::string& name) const { return (host / "site" / name).string(); }

    // 2027-01-01T00:00:00Z.
    static constexpr std::int64_t moment = 1798761600;
    fs::path host = dir.path() / "online-host";
    std::string online, onlinePublicKey;
};

TEST_F(OnlineIndexKey, SignsTheIndexAgainForOneDayUnderItsOwnVolg) {
    const Outcome refreshed = refresh();
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const Outcome released = runVerifier({publicKey, onSite(indexName + ".envelope")});
    const Outcome daily = runVerifier({onlinePublicKey, onSite(keyed(indexName, onlinePublicKey))});
    ASSERT_EQ(daily.status, 0);
    // naam, sha256 and volg as the release key signed them; one day ahead.
    const std::string kept = released.out.substr(0, released.out.find("geldig_tot="));
    EXPECT_EQ(daily.out, kept + "geldig_tot=" + std::to_string(moment + 86400) + "\n");
    EXPECT_EQ(slurp(onSite(indexName + ".envelope")), slurp(out + "/" + indexName + ".envelope"));
    // Recorded in the online key's own ledger, beside its key.
    const auto recorded = lines(online + ".ledger");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_TRUE(recorded[2].starts_with("2 " + indexName + " ")) << recorded[2];
    // The next day, again under the same volg.
    setClock(moment + 86400);
    ASSERT_EQ(refresh().status, 0);
    EXPECT_NE(runVerifier({onlinePublicKey, onSite(keyed(indexName, onlinePublicKey))})
                  .out.find("geldig_tot=" + std::to_string(moment + 2 * 86400)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(host / "release.sec"));
    EXPECT_FALSE(fs::exists(host / "release.sec.ledger"));
}

// Each refusal leaves the online key's envelope as it was.
TEST_F(OnlineIndexKey, SignsNothingButTheIndexTheReleaseKeysSigned) {
    ASSERT_EQ(refresh().status, 0);
    const std::string olderIndex = slurp(onSite(indexName));
    const std::string olderEnvelope = slurp(onSite(indexName + ".envelope"));
    // A newer index from the publisher (volg 4) is welcome.
    ASSERT_EQ(sign({key}, "next", {package("TARQ-OS-tool-1.1.pkg", "1.1")}).status, 0);
    ASSERT_EQ(
        run({"index", "-s", key, "--out-dir", out, "--naam", indexName, "--geldig-tot", "+30d"})
            .status,
        0);
    copyIndex();
    ASSERT_EQ(refresh().status, 0);
    const std::string current = slurp(onSite(indexName));
    const std::string currentEnvelope = slurp(onSite(indexName + ".envelope"));
    const std::string daily = slurp(onSite(keyed(indexName, onlinePublicKey)));

    // Another list under the volg the online key signed, validly signed by
    // the release key (in a series of its own, so its ledger lets it).
    const std::string otherList = current + "TARQ-OS-x.pkg " + std::string(64, 'a') + " 1 5\n";
    const Outcome otherEnvelope =
        run({"sign", "-s", key, "--ledger", (dir.path() / "forged.ledger").string(), "--new-series",
             "--naam", indexName, "--sha256", fixture::sha256Hex(otherList), "--volg", "4",
             "--geldig-tot", "+30d"});
    ASSERT_EQ(otherEnvelope.status, 0) << otherEnvelope.err;
    // An index under volg 5 that lists a release under volg 6: consumers
    // refuse it, and the online key never signs it.
    const std::string aboveList = current + "TARQ-OS-x.pkg " + std::string(64, 'a') + " 6 5\n";
    const Outcome aboveEnvelope =
        run({"sign", "-s", key, "--ledger", (dir.path() / "forged.ledger").string(), "--naam",
             indexName, "--sha256", fixture::sha256Hex(aboveList), "--volg", "5", "--geldig-tot",
             "+30d"});
    ASSERT_EQ(aboveEnvelope.status, 0) << aboveEnvelope.err;
    const struct {
        const char* name;
        std::string naam, content, envelope, releaseKey, refusal;
    } cases[] = {
        {"the index changed after signing", indexName, otherList, currentEnvelope, "",
         "this is not the index the release keys signed"},
        {"an envelope no release key made", indexName, current, currentEnvelope, newPublicKey,
         "is not verified by any key given with --release-key"},
        {"an older index replayed to the online machine", indexName, olderIndex, olderEnvelope, "",
         "has volg 2, older than volg 4, which this key signed"},
        {"another list under a volg signed before", indexName, otherList, otherEnvelope.out, "",
         "volg 4 was given to TARQ-OS-index.pkg sha256 " + fixture::sha256Hex(current)},
        {"a package", "TARQ-OS-tool-1.0.pkg", slurp(out + "/TARQ-OS-tool-1.0.pkg"),
         slurp(out + "/TARQ-OS-tool-1.0.pkg.envelope"), "",
         "line 1 is not 'manifest-sign-index 2'"},
        {"an index that lists a volg above its own", indexName, aboveList, aboveEnvelope.out, "",
         "the index '" + onSite(indexName) +
             "' lists TARQ-OS-x.pkg under volg 6, above its own "
             "volg 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string saved = slurp(onSite(indexName)),
                          savedEnvelope = slurp(onSite(indexName + ".envelope"));
        dir.write("online-host/site/" + c.naam, c.content);
        dir.write("online-host/site/" + c.naam + ".envelope", c.envelope);
        expectRefused(refresh(c.releaseKey, c.naam), c.refusal);
        EXPECT_EQ(slurp(onSite(keyed(indexName, onlinePublicKey))), daily);
        dir.write("online-host/site/" + indexName, saved);
        dir.write("online-host/site/" + indexName + ".envelope", savedEnvelope);
    }
    EXPECT_FALSE(fs::exists(onSite(keyed("TARQ-OS-tool-1.0.pkg", onlinePublicKey))));
    ASSERT_EQ(refresh().status, 0);
}

// Signing a payload again with a new geldig_tot changes the digits of that
// number and no other byte: a number too large for 64 bits, an exponent, a
// trailing zero, escapes and spaces stay as written. Judged byte for byte
// against the payload with only the number replaced, for countersign and
// for refresh-index; the verifier takes every such payload. A payload whose
// envelope the longer number would push past the verifier's limit is
// refused, saying so.
TEST_F(OnlineIndexKey, SigningAgainChangesOnlyTheDigitsOfGeldigTot) {
    const std::string odd =
        R"("big":123456789012345678901234567890,"e":1E2,"z":1.10,"s":"\u00e9\/","n" : [ -0.0 ])";
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        return text.replace(at, from.size(), to);
    };
    const auto segmentOf = [](const std::string& path) {
        const std::string text = slurp(path);
        return text.substr(0, text.find('.'));
    };
    // A package's release, as sign-payload signed it, countersigned by the
    // new key with a later geldig_tot.
    const std::string release =
        R"({"soort":"pkg-manifest",)" + odd + R"(,"naam":"TARQ-OS-odd.pkg","sha256":")" +
        fixture::sha256Hex("odd") + R"(","volg":3,"geldig_tot" : 4102444800})";
    ASSERT_EQ(run({"sign-payload", "-s", key, dir.write("release.json", release), "-o",
                   out + "/TARQ-OS-odd.pkg.envelope"})
                  .status,
              0);
    ASSERT_EQ(adoptNewKey().status, 0);
    const Outcome countersigned =
        run({"countersign", "-s", newKey, "--ledger", ledger, "--out-dir", out, "--naam",
             "TARQ-OS-odd.pkg", "--geldig-tot", "4102531200"});
    ASSERT_EQ(countersigned.status, 0) << countersigned.err;
    const std::string byNew = out + "/" + keyed("TARQ-OS-odd.pkg", newPublicKey);
    EXPECT_EQ(segmentOf(byNew), fixture::b64url(replaced(release, "4102444800", "4102531200")));
    EXPECT_EQ(runVerifier({newPublicKey, byNew}).status, 0);

    // The index, signed by the release key as sign-payload signs it (the
    // same naam, sha256, volg and grootte as index gave it), refreshed.
    const std::string indexText = slurp(onSite(indexName));
    const std::string index = R"({"soort":"pkg-manifest","naam":")" + indexName +
                              R"(","sha256":")" + fixture::sha256Hex(indexText) +
                              R"(","volg":2,"geldig_tot":4102444800,"grootte":)" +
                              std::to_string(indexText.size()) + "," + odd + "}";
    ASSERT_EQ(run({"sign-payload", "-s", key, dir.write("index.json", index), "-o",
                   onSite(indexName + ".envelope")})
                  .status,
              0);
    const Outcome refreshed = refresh();
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const std::string daily = onSite(keyed(indexName, onlinePublicKey));
    EXPECT_EQ(segmentOf(daily),
              fixture::b64url(replaced(index, "4102444800", std::to_string(moment + 86400))));
    EXPECT_EQ(runVerifier({onlinePublicKey, daily}).status, 0);

    // 3,000 bytes of payload make an envelope of 4,088 bytes (4,000 of
    // base64url, a dot, the signature's 86 and a line feed); nine more
    // digits make it 4,100, past the verifier's 4,095.
    std::string full = R"({"soort":"pkg-manifest","naam":"TARQ-OS-full.pkg","sha256":")" +
                       fixture::sha256Hex("full") +
                       R"(","volg":4,"geldig_tot":4102444800,"pad":"")" + "}";
    full.insert(full.size() - 2, 3000 - full.size(), 'x');
    ASSERT_EQ(run({"sign-payload", "-s", key, dir.write("full.json", full), "-o",
                   out + "/TARQ-OS-full.pkg.envelope"})
                  .status,
              0);
    expectRefused(run({"countersign", "-s", newKey, "--ledger", ledger, "--out-dir", out, "--naam",
                       "TARQ-OS-full.pkg", "--geldig-tot", "4102444800000000000"}),
                  "the payload is too large: its envelope would be 4100 bytes, and the limit is "
                  "4095");
}

// An envelope under a release's first name (NAME.envelope) that carries the
// release but verifies under no key the run can name (its own keys, the
// series' keys or the keys given with --release-key, and the keys that
// signed on this machine) is refused, naming it, before anything is signed or recorded: kept beside
// the run's new envelope, it would verify under no key, and consumers that read it would refuse the
// release. Every command that places an envelope, each with the genuine envelope of the release
// moved to its keyed name.
TEST_F(OnlineIndexKey, AForgedFirstEnvelopeIsRefusedNamingIt) {
    ASSERT_EQ(adoptNewKey().status, 0);
    const std::string site = (host / "site").string();
    const struct {
        const char* name;
        std::string directory, naam;
        std::vector<std::string> args;
        bool clocked;
        std::string ledger;
    } cases[] = {
        {"sign",
         out,
         "TARQ-OS-tool-1.0.pkg",
         {"sign", "-s", key, "--volg", "1", "--geldig-tot", "+60d", "--out-dir", out, "--package",
          out + "/TARQ-OS-tool-1.0.pkg"},
         false,
         ledger},
        {"countersign",
         out,
         "TARQ-OS-tool-1.0.pkg",
         {"countersign", "-s", newKey, "--ledger", ledger, "--out-dir", out, "--naam",
          "TARQ-OS-tool-1.0.pkg"},
         false,
         ledger},
        {"index --resign",
         out,
         indexName,
         {"index", "-s", key, "--out-dir", out, "--naam", indexName, "--resign"},
         false,
         ledger},
        {"refresh-index",
         site,
         indexName,
         {"refresh-index", "-s", online, "--release-key", publicKey, "--out-dir", site, "--naam",
          indexName},
         true,
         online + ".ledger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = c.directory + "/" + c.naam + ".envelope";
        const std::string genuine = slurp(first);
        // The release's own payload, under a signature no key made.
        std::string forged = genuine;
        const auto signature = forged.find('.') + 1;
        forged[signature] = forged[signature] == 'A' ? 'B' : 'A';
        dir.write(fs::relative(c.directory + "/" + keyed(c.naam, publicKey), dir.path()), genuine);
        dir.write(fs::relative(first, dir.path()), forged);
        const std::string ledgerBefore = fs::exists(c.ledger) ? slurp(c.ledger) : "";
        std::vector<std::string> args = c.args;
        args.push_back("-q");
        const Outcome outcome =
            c.clocked ? fixture::runProgram(MV_SIGN_TESTCLOCK, args, clocked()) : runSigner(args);
        expectRefused(outcome, "the envelope '" + first + "' carries " + c.naam + " under volg ");
        EXPECT_NE(outcome.err.find("is signed by none of the run's keys, no key "),
                  std::string::npos);
        EXPECT_NE(outcome.err.find("Remove it (rm '" + first + "')"), std::string::npos);
        EXPECT_EQ(slurp(first), forged);
        EXPECT_EQ(fs::exists(c.ledger) ? slurp(c.ledger) : "", ledgerBefore);
        for (const auto& entry : fs::directory_iterator(c.directory)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(c.naam + ".") && name != c.naam + ".envelope" &&
                         name != keyed(c.naam, publicKey))
                << name << " was written";
        }
        // Once it is removed, the run signs.
        fs::remove(first);
        const Outcome mended =
            c.clocked ? fixture::runProgram(MV_SIGN_TESTCLOCK, args, clocked()) : runSigner(args);
        EXPECT_EQ(mended.status, 0) << mended.err;
        for (const auto& entry : fs::directory_iterator(c.directory)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(c.naam + ".") && name.ends_with(".envelope")) fs::remove(entry);
        }
        dir.write(fs::relative(first, dir.path()), genuine);
    }

    // A key of another series that signed on this machine is a key the run
    // can name (by its record): its envelope of the release stays.
    const std::string other = (dir.path() / "other.sec").string();
    ASSERT_EQ(runSigner({"keygen", "-s", other, "--unencrypted"}).status, 0);
    const std::string tool = out + "/TARQ-OS-tool-1.0.pkg";
    const std::string byOther = (dir.path() / "other.envelope").string();
    ASSERT_EQ(run({"sign", "-s", other, "--new-series", "--volg", "1", "--geldig-tot", "+30d",
                   "--package", tool, "-o", byOther})
                  .status,
              0);
    fs::rename(tool + ".envelope", out + "/" + keyed("TARQ-OS-tool-1.0.pkg", publicKey));
    fs::copy_file(byOther, tool + ".envelope");
    const Outcome beside = run({"sign", "-s", key, "--volg", "1", "--geldig-tot", "+60d",
                                "--out-dir", out, "--package", tool});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(slurp(tool + ".envelope"), slurp(byOther));
}

}  // namespace
