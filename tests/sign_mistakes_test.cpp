// manifest-sign against the mistakes publishers make and the races an
// attacker runs: both key sources at once, an output directory swapped
// during the passphrase prompt, times that have passed or do not exist, and
// messages that must say what was found and what was expected. Dates are
// judged by Python's datetime and JSON offsets by Python's json, not by our
// own code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// The signer's runs in this suite keep their agents' ledgers here, never in
// the home directory of whoever runs the tests.
class PrivateConfigHome : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1); }

private:
    fixture::TempDir home_;
};
[[maybe_unused]] const auto* const configHome =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigHome);

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An OpenSSH public key line for the fixture key of `seedByte`.
std::string openSshPublicKey(unsigned char seedByte) {
    const auto field = [](std::string_view bytes) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += static_cast<char>(bytes.size() >> shift & 0xFF);
        }
        return out + std::string(bytes);
    };
    const fixture::Signer signer(seedByte);
    return "ssh-ed25519 " + fixture::b64(field("ssh-ed25519") + field(signer.publicKeyBytes())) +
           " test\n";
}

// Runs Python with `script` and `args`; its standard output.
std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"python3", "-c", script};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome run = fixture::runProgram("/usr/bin/env", all);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Mistakes : public fixture::KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        package = dir.write("TARQ-OS-tool-1.0.pkg", "the package\n");
    }
    static void expectOneLine(const Outcome& outcome, const std::string& message, int status = 1) {
        EXPECT_EQ(outcome.status, status) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
    // sign with the fields given and `more`, to stdout.
    Outcome signFields(const std::string& geldigTot, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"sign",
                                         "-s",
                                         key,
                                         "--naam",
                                         "TARQ-OS-a.pkg",
                                         "--sha256",
                                         fixture::ManifestFields().sha256,
                                         "--volg",
                                         "1",
                                         "--geldig-tot",
                                         geldigTot};
        args.insert(args.end(), more.begin(), more.end());
        return runSigner(args);
    }
    // The geldig_tot the verifier reads in the envelope `envelope`.
    std::string verifiedGeldigTot(const std::string& envelope) const {
        const Outcome verified = runVerifier({publicKey, dir.write("checked.envelope", envelope)});
        const auto at = verified.out.find("geldig_tot=");
        if (verified.status != 0 || at == std::string::npos) return "refused";
        return verified.out.substr(at + 11, verified.out.size() - at - 12);
    }

    std::string package;
};

TEST_F(Mistakes, PubkeyRefusesBothKeySources) {
    const std::string other = dir.write("other.pub", openSshPublicKey(9));
    ASSERT_EQ(runSigner({"pubkey", "--ssh-pub", other}).status, 0);
    expectOneLine(runSigner({"pubkey", "-s", key, "--ssh-pub", other}),
                  "give either -s SECRET_FILE or --ssh-pub FILE", 2);
    expectOneLine(runSigner({"pubkey"}), "give either -s SECRET_FILE or --ssh-pub FILE", 2);
}

// The signer waits at its passphrase (a FIFO nobody has written yet) after
// checking the output directory; meanwhile the directory is swapped for a
// symlink to a victim's directory holding a file that is not an envelope.
TEST_F(Mistakes, OutDirIsTheDirectoryOpenedBeforeThePrompt) {
    const std::string passphrase = dir.write("passphrase", "words\n");
    const std::string sealed = (dir.path() / "sealed.sec").string();
    const Outcome made = runSigner({"keygen", "-s", sealed, "--passphrase-file", passphrase});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path out = dir.path() / "shared";
    const fs::path moved = dir.path() / "shared.moved";
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(out);
    fs::create_directories(victim);
    fs::permissions(out, fs::perms::all);
    const std::string victimFile = (victim / "TARQ-OS-tool-1.0.pkg.envelope").string();
    dir.write("victim/TARQ-OS-tool-1.0.pkg.envelope", "the victim's notes\n");
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int holder = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);

    Outcome signing;
    std::atomic<bool> finished = false;
    std::thread signer([&] {
        signing =
            runSigner({"sign", "-s", sealed, "--passphrase-file", fifo, "--package", package,
                       "--volg", "1", "--geldig-tot", "4102444800", "--out-dir", out.string()});
        finished = true;
    });
    // Waits until another process holds the FIFO open: the signer, blocked
    // on its passphrase.
    bool waiting = false;
    for (int tries = 0; tries < 2000 && !waiting && !finished; ++tries) {
        std::error_code ignored;
        for (const auto& process : fs::directory_iterator("/proc", ignored)) {
            const std::string pid = process.path().filename().string();
            if (pid == std::to_string(::getpid()) || !std::isdigit(pid[0])) continue;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
                if (fs::read_symlink(fd.path(), ignored) == fifo) waiting = true;
            }
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::rename(out, moved);
    fs::create_directory_symlink(victim, out);
    ASSERT_EQ(::write(holder, "words\n", 6), 6);
    signer.join();
    ::close(holder);
    ASSERT_TRUE(waiting);

    EXPECT_EQ(slurp(victimFile), "the victim's notes\n");
    EXPECT_EQ(signing.status, 0) << signing.err;
    const Outcome verified =
        runVerifier({made.out.substr(0, 43), (moved / "TARQ-OS-tool-1.0.pkg.envelope").string()});
    EXPECT_EQ(verified.status, 0) << "the envelope belongs in the directory that was opened";
}

TEST_F(Mistakes, OutDirIsMadeWhenMissingAndNamedWhenItCannotBe) {
    const std::string made = (dir.path() / "envelopes").string() + "/";
    // Refused (volg 0) once the directory was made: it is removed again, not
    // left behind empty.
    const Outcome refused = runSigner({"sign", "-s", key, "--package", package, "--volg", "0",
                                       "--geldig-tot", "+1d", "--out-dir", made});
    EXPECT_EQ(refused.status, 2) << refused.err;
    const Outcome noLedger =
        runSigner({"sign", "-s", key, "--package", package, "--volg", "1", "--geldig-tot", "+1d",
                   "--out-dir", made, "--ledger", (dir.path() / "no" / "ledger").string()});
    EXPECT_EQ(noLedger.status, 1) << noLedger.err;
    const Outcome unreadable = runSigner({"sign", "-s", key, "--package", package + ".missing",
                                          "--volg", "1", "--geldig-tot", "+1d", "--out-dir", made});
    EXPECT_EQ(unreadable.status, 1) << unreadable.err;
    EXPECT_FALSE(fs::exists(made)) << "a refused run leaves no empty --out-dir";
    // Named as given, with one slash before the file.
    const Outcome signing = runSigner({"sign", "-s", key, "--package", package, "--volg", "1",
                                       "--geldig-tot", "+1d", "--out-dir", made});
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_NE(signing.err.find(" to '" + made + "TARQ-OS-tool-1.0.pkg.envelope'\n"),
              std::string::npos)
        << signing.err;
    EXPECT_EQ(runVerifier({publicKey, made + "TARQ-OS-tool-1.0.pkg.envelope"}).status, 0);

    const std::string orphan = (dir.path() / "no" / "such").string();
    expectOneLine(runSigner({"sign", "-s", key, "--package", package, "--volg", "1", "--geldig-tot",
                             "+1d", "--out-dir", orphan}),
                  "the output directory '" + orphan + "' does not exist, nor does its parent '" +
                      (dir.path() / "no").string() + "'");
    expectOneLine(runSigner({"sign", "-s", key, "--package", package, "--volg", "1", "--geldig-tot",
                             "+1d", "--out-dir", package}),
                  "the output directory '" + package + "' exists and is not a directory");
}

TEST_F(Mistakes, GeldigTotInThePastOrTooCloseIsRefusedUnlessAllowed) {
    expectOneLine(signFields("1000"),
                  "--geldig-tot 1000 (1970-01-01T00:16:40Z) is in the past (now is ");
    expectOneLine(signFields("+30m"), "is less than an hour from now");
    expectOneLine(signFields("2026-02-30"), "--geldig-tot '2026-02-30' is not a real date");
    expectOneLine(signFields("2027-12-31T12:00:00"),
                  "--geldig-tot '2027-12-31T12:00:00' is not a time: add Z: times are UTC; give");
    for (const std::string bad : {"soon", "+5x", "2027-12-31T12:00:00", "+", "12:00"}) {
        expectOneLine(signFields(bad), "give seconds since the epoch (1798761600)");
    }
    const Outcome allowed = signFields("1000", {"--allow-expired"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(verifiedGeldigTot(allowed.out), "1000");
    const std::int64_t before = now();
    const Outcome later = signFields("+2w");
    ASSERT_EQ(later.status, 0) << later.err;
    const std::int64_t geldigTot = std::stoll(verifiedGeldigTot(later.out));
    EXPECT_GE(geldigTot, before + 14 * 86400);
    EXPECT_LE(geldigTot, now() + 14 * 86400);
}

// Python's datetime judges each date: the signer must take exactly the
// real ones, as the same second.
TEST_F(Mistakes, DatesAreReadAsPythonsDatetimeReadsThem) {
    const std::vector<std::string> dates = {
        "2027-12-31",           "2027-12-31T12:00:00Z", "2028-02-29",
        "2027-02-29",           "2100-02-29",           "2000-02-29T23:59:59Z",
        "2027-04-31",           "2027-12-31T24:00:00Z", "2027-12-31T23:60:00Z",
        "2027-12-31T23:59:60Z", "1970-01-01T00:00:01Z", "9999-12-31T23:59:59Z",
        "2027-00-10",           "2027-13-10",           "1969-12-31",
        "2038-01-19T03:14:08Z", "2027-06-15T00:00:00Z"};
    const std::string judge = R"(
import calendar, datetime, sys
for text in sys.argv[1:]:
    for form in ("%Y-%m-%d", "%Y-%m-%dT%H:%M:%SZ"):
        try:
            seconds = calendar.timegm(datetime.datetime.strptime(text, form).timetuple())
            print(seconds if seconds >= 1 else "refused")
            break
        except ValueError:
            pass
    else:
        print("refused")
)";
    const auto expected = linesOf(python(judge, dates));
    ASSERT_EQ(expected.size(), dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const Outcome signing = signFields(dates[i], {"--allow-expired"});
        const std::string got = signing.status == 0 ? verifiedGeldigTot(signing.out) : "refused";
        EXPECT_EQ(got, expected[i]) << dates[i] << ": " << signing.err;
    }
}

TEST_F(Mistakes, InspectSaysWhenAManifestHasExpiredOrExpiresSoon) {
    const auto& signer = fixture::testSigner();
    const struct {
        std::int64_t geldigTot;
        std::string says;
    } cases[] = {
        {1000, "expiry: expired: geldig_tot 1000 (1970-01-01T00:16:40Z) has passed"},
        {now() + 3 * 86400, "expiry: expires soon: geldig_tot "},
        {4102444800, "expiry: valid until 4102444800 (2100-01-01T00:00:00Z)"},
    };
    for (const auto& c : cases) {
        fixture::ManifestFields fields;
        fields.geldig_tot = c.geldigTot;
        const std::string envelope = dir.write("e", signer.envelope(fixture::manifestJson(fields)));
        const Outcome inspected = runSigner({"inspect", signer.publicKeyText(), envelope});
        const bool expired = c.geldigTot <= now();
        EXPECT_EQ(inspected.status, expired ? 1 : 0) << inspected.err;
        EXPECT_TRUE(inspected.out.starts_with(expired ? "verdict: expired\n" : "verdict: valid\n"))
            << inspected.out;
        EXPECT_NE(inspected.out.find(c.says), std::string::npos) << inspected.out;
    }
}

TEST_F(Mistakes, InspectShowsValuesAsWrittenAndTakesAKeyFile) {
    const auto& signer = fixture::testSigner();
    fixture::ManifestFields lasting;
    lasting.geldig_tot = 4102444800;
    const std::string manifest = fixture::manifestJson(lasting);
    const std::string open = manifest.substr(0, manifest.size() - 1);
    const std::string exponent =
        std::regex_replace(manifest, std::regex("\"volg\":42"), "\"volg\":1e3");
    const std::string refused = dir.write("refused", signer.envelope(exponent));
    const Outcome volg = runSigner({"inspect", signer.publicKeyText(), refused});
    EXPECT_NE(volg.out.find("stage: volg\n"), std::string::npos) << volg.out;
    EXPECT_NE(volg.out.find("value: '1e3'\n"), std::string::npos) << volg.out;

    const std::string valid =
        dir.write("valid", signer.envelope(open + R"(, "price": 1.50, "tags": [ "a" ,"b"]})"));
    const std::string keyFile = dir.write("release.pub", signer.publicKeyText() + "\n");
    const std::string sshKey = dir.write("release-ssh.pub", openSshPublicKey(7));
    for (const std::string& given : {signer.publicKeyText(), keyFile, sshKey}) {
        const Outcome inspected = runSigner({"inspect", given, valid});
        EXPECT_EQ(inspected.status, 0) << given << ": " << inspected.out << inspected.err;
        EXPECT_NE(
            inspected.out.find("other: 'price' = '1.50'\nother: 'tags' = '[ \"a\" ,\"b\"]'\n"),
            std::string::npos)
            << inspected.out;
    }
    const Outcome secret = runSigner({"inspect", key, valid});
    expectOneLine(secret, "is a secret key file; give the public key");
}

TEST_F(Mistakes, KeyMessagesNameWhatWasFoundAndWhatIsExpected) {
    const std::string publicFile = dir.write("release.pub", publicKey + "\n");
    ASSERT_EQ(::chmod(publicFile.c_str(), 0644), 0);
    expectOneLine(runSigner({"pubkey", "-s", publicFile}),
                  "key file '" + publicFile +
                      "' holds a public key; -s takes the secret key file that keygen -s made");

    for (const auto& [mode, who] : std::vector<std::pair<mode_t, std::string>>{
             {0640, "is readable by the group (mode 0640)"},
             {0660, "is readable and writable by the group (mode 0660)"},
             {0604, "is readable by others (mode 0604)"},
             {0602, "is writable by others (mode 0602)"},
             {0646, "is readable by the group and readable and writable by others (mode 0646)"}}) {
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        expectOneLine(runSigner({"pubkey", "-s", key}), who + "; make it private with: chmod 600");
    }
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

    fs::create_directory(dir.path() / "ssh");
    const std::string privateKey =
        dir.write("ssh/release",
                  "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n"
                  "-----END OPENSSH PRIVATE KEY-----\n");
    ::chmod(privateKey.c_str(), 0600);
    expectOneLine(
        runSigner({"sign", "--ssh-agent", privateKey, "--naam", "TARQ-OS-a.pkg", "--sha256",
                   fixture::ManifestFields().sha256, "--volg", "2", "--geldig-tot", "+1d"}),
        "'" + privateKey + "' is an OpenSSH private key; give its public key file, '" + privateKey +
            ".pub'");
    expectOneLine(runSigner({"pubkey", "-s", privateKey}), "is an OpenSSH private key");
}

// Python's json says where each text stops being JSON; the signer must
// point at the same byte, and name the key given twice.
TEST_F(Mistakes, JsonRefusalsGiveTheByteAsPythonCountsIt) {
    const std::vector<std::string> texts = {
        R"({"soort":"pkg-manifest","volg":1,})", R"({"soort":"pkg-manifest","volg":tru})",
        R"({"soort" "pkg-manifest"})", R"({"soort":"pkg-manifest"} x)",
        R"({"soort":"pkg-manifest")", R"({"soort":"pkg-manifest","n":[1,2,]})",
        R"({"soort":"pkg-manifest","n":{"a":1,,}})", R"({"soort":"pkg-manifest","volg":-})",
        "{\"soort\":\"pkg\nmanifest\"}", R"({"soort":"pkg-manifest"}})", R"({,})", "",
        // each kind of fault, and where Python puts it
        R"({"soort":"pkg-manifest" "volg":2})", R"({"a":1 "bbbb":2})",
        R"({"soort":"pkg-manifest","volg":123abc})", R"({"a":1,"b":123abc})",
        R"({"soort":"pkg-manifest","volg":1.})", R"({"soort":"pkg-manifest","volg":1.5e+})",
        R"({"soort":"pkg-manifest","volg":01})", R"({"soort":"pkg-manifest","volg":+1})",
        R"({"soort":"pkg-manifest","volg":--1})", R"({"soort":"pkg-manifest","volg":True})",
        R"({"soort":"pkg-manifest","volg":nulx})", R"({'soort':1})",
        R"({"soort" : "pkg-manifest" ,  , })", R"({"soort":"pkg-manifest","volg":,})",
        R"({"soort"})", R"({"soort":"pkg-manifest","naam":"abc)",
        R"({"soort":"pkg-manifest","naam":"x\")", R"({"soort":"pkg\qmanifest"})",
        R"({"soort":"pkg\u12x4"})", R"({"soort":"pkg\u)", "{\"soort\":\"pkg\tmanifest\"}",
        R"({"soort":"pkg-manifest","n":[1 2]})", R"({"soort":"pkg-manifest","n":[1,2})",
        "{\"soort\":\"pkg-manifest\"}\n\n  }",
        // Python counts characters, the message bytes
        R"({"omschrijving":"één editor" "volg":1})", R"({"omschrijving":"één","volg":1é})"};
    std::vector<std::string> files;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        files.push_back(dir.write("payload" + std::to_string(i) + ".json", texts[i]));
    }
    const std::string judge = R"(
import json, sys
for name in sys.argv[1:]:
    try:
        json.loads(open(name, encoding="utf-8").read())
        print("valid")
    except json.JSONDecodeError as error:
        print(len(error.doc[:error.pos].encode("utf-8")))
)";
    const auto expected = linesOf(python(judge, files));
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Outcome signing = runSigner({"sign-payload", "-s", key, files[i]});
        expectOneLine(signing,
                      "invalid manifest: the payload is not one JSON object with each key "
                      "once: at byte ");
        const std::regex at("at byte ([0-9]+)[ :]");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(signing.err, found, at)) << signing.err;
        EXPECT_EQ(found[1].str(), expected[i]) << texts[i] << ": " << signing.err;
    }

    const std::string twice = R"({"soort":"pkg-manifest","volg":1,"naam":"x","volg":2})";
    const std::string offset = std::to_string(twice.rfind("\"volg\""));
    expectOneLine(runSigner({"sign-payload", "-s", key, dir.write("twice.json", twice)}),
                  "at byte " + offset + " (key 'volg'): the key is given a second time");
    const auto& signer = fixture::testSigner();
    const Outcome inspected = runSigner(
        {"inspect", signer.publicKeyText(), dir.write("twice.envelope", signer.envelope(twice))});
    EXPECT_NE(inspected.out.find("stage: json\n"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find("at: at byte " + offset +
                                 " (key 'volg'): the key is given a second time\n"),
              std::string::npos)
        << inspected.out;
}

// Command-line mistakes are named as what they are, with status 2: two
// arguments given the wrong way round, and an option misspelt (the nearest
// known one suggested, none when nothing is near). The right order still
// works.
TEST_F(Mistakes, CommandLineMistakesAreNamedAsSuch) {
    const auto& signer = fixture::testSigner();
    fixture::ManifestFields current;
    current.geldig_tot = 4102444800;  // 2100-01-01: inspect's verdict is "valid", not "expired"
    const std::string envelope =
        dir.write("X.envelope", signer.envelope(fixture::manifestJson(current)) + "\n");
    const std::string publicFile = dir.write("release.pub", signer.publicKeyText() + "\n");
    const std::vector<std::string> fields = {"--volg", "1", "--geldig-tot", "+1d"};
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    for (const auto& [args, status, firstLine] : std::vector<Row>{
             {{"inspect", envelope, publicFile},
              2,
              "manifest-sign: arguments in the wrong order: '" + envelope +
                  "' is an envelope and '" + publicFile +
                  "' is not; give them as: manifest-sign inspect KEY ENVELOPE"},
             {{"inspect", envelope, signer.publicKeyText()},
              2,
              "manifest-sign: arguments in the wrong order: '" + envelope +
                  "' is an envelope and '" + signer.publicKeyText() +
                  "' is not; give them as: manifest-sign inspect KEY ENVELOPE"},
             {{"inspect", publicFile, envelope}, 0, "verdict: valid"},
             {{"inspect", signer.publicKeyText(), envelope}, 0, "verdict: valid"},
             {{"sign", "-s", key, "--pakage", package},
              2,
              "manifest-sign: unknown option '--pakage'; did you mean '--package'?"},
             {{"sign", "-s", key, "--package", package, "--geldig_tot", "+1d"},
              2,
              "manifest-sign: unknown option '--geldig_tot'; did you mean '--geldig-tot'?"},
             {{"sign", "-s", key, "--package", package, "--out-d", "x"},
              2,
              "manifest-sign: unknown option '--out-d'; did you mean '--out-dir'?"},
             {{"keygen", "-s", "x", "--unencripted"},
              2,
              "manifest-sign: unknown option '--unencripted'; did you mean '--unencrypted'?"},
             {{"sign", "-s", key, "--package", package, "--frobnicate"},
              2,
              "manifest-sign: unknown option '--frobnicate'"},
             {{"sing", "-s", key},
              2,
              "manifest-sign: unknown command 'sing'; did you mean 'sign'?"},
             {{"index-", "-s", key},
              2,
              "manifest-sign: unknown command 'index-'; did you mean 'index'?"},
             {{"frobnicate"}, 2, "manifest-sign: unknown command 'frobnicate'"},
         }) {
        const Outcome outcome = runSigner(args);
        EXPECT_EQ(outcome.status, status) << outcome.err;
        const std::string& shown = status == 0 ? outcome.out : outcome.err;
        EXPECT_EQ(shown.substr(0, shown.find('\n')), firstLine) << shown;
    }
}

}  // namespace
