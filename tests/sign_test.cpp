// manifest-sign end to end: keys, envelopes that manifest-verify accepts,
// and clear refusals that leave nothing behind.
#include <gtest/gtest.h>
#include <pty.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::runVerifier;
using fixture::slurp;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a run on a terminal of its own showed there, and how it ended.
struct TerminalRun {
    std::string shown;
    int status = -1;
};

// Runs manifest-sign with `args` on a fresh terminal; for each step, waits
// until the terminal shows its prompt (counted from where the last one
// stood), then types its answer.
TerminalRun onTerminal(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& steps) {
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>("manifest-sign")};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(MV_SIGN_BINARY, argv.data());
        ::_exit(121);
    }
    TerminalRun run;
    const auto readMore = [&] {
        char buffer[256];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got > 0) run.shown.append(buffer, static_cast<std::size_t>(got));
        return got > 0;
    };
    std::size_t from = 0;
    for (const auto& [prompt, answer] : steps) {
        while (run.shown.find(prompt, from) == std::string::npos && readMore()) {
        }
        from = run.shown.find(prompt, from);
        if (from == std::string::npos) break;
        from += prompt.size();
        (void)!::write(terminal, answer.data(), answer.size());
    }
    while (readMore()) {
    }
    ::close(terminal);
    ::waitpid(child, &run.status, 0);
    return run;
}

class Signer : public ::testing::Test {
protected:
    // One sealed and one plain key for the whole suite: sealing costs an
    // Argon2id run each time.
    static void SetUpTestSuite() {
        shared = new fixture::TempDir;
        passphrase = shared->write("passphrase", "correct horse battery staple\n");
        wrongPassphrase = shared->write("wrong", "incorrect horse\n");
        sealedKey = (shared->path() / "sealed.sec").string();
        plainKey = (shared->path() / "plain.sec").string();
        const Outcome sealed =
            runSigner({"keygen", "-s", sealedKey, "--passphrase-file", passphrase});
        const Outcome plain = runSigner({"keygen", "-s", plainKey, "--unencrypted"});
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        ASSERT_EQ(plain.status, 0) << plain.err;
        sealedPublic = sealed.out.substr(0, sealed.out.size() - 1);
        plainPublic = plain.out.substr(0, plain.out.size() - 1);
    }
    static void TearDownTestSuite() { delete shared; }

    // A signing run with the plain key; `args` follow the subcommand. The
    // key is shared by the suite; each test keeps its own ledger.
    Outcome sign(const std::vector<std::string>& args) {
        return runSigner(std::vector<std::string>{"sign", "-s", plainKey} + args + ledger());
    }
    std::vector<std::string> ledger() const {
        return {"--ledger", (ledgers.path() / "ledger").string()};
    }
    std::vector<std::string> fields(const std::string& naam = "TARQ-OS-a.pkg",
                                    const std::string& volg = "1",
                                    const std::string& geldigTot = "4102444800") const {
        return {"--naam", naam, "--sha256",     fixture::ManifestFields().sha256,
                "--volg", volg, "--geldig-tot", geldigTot};
    }
    void expectRefused(const Outcome& outcome, const std::string& message,
                       const std::string& what) {
        EXPECT_EQ(outcome.status, 1) << what;
        EXPECT_EQ(outcome.out, "") << what;
        EXPECT_NE(outcome.err.find(message), std::string::npos) << what << ": " << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
    }

    static inline fixture::TempDir* shared = nullptr;
    static inline std::string passphrase, wrongPassphrase, sealedKey, plainKey, sealedPublic,
        plainPublic;
    const fixture::TempDir dir;
    const fixture::TempDir ledgers;
};

TEST_F(Signer, RoundTripsAPackageThroughTheVerifier) {
    const std::string publicFile = (dir.path() / "release.pub").string();
    const std::string secretFile = (dir.path() / "release.sec").string();
    const Outcome keygen =
        runSigner({"keygen", "-s", secretFile, "-p", publicFile, "--passphrase-file", passphrase});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    EXPECT_EQ(keygen.out, slurp(publicFile));
    EXPECT_EQ(keygen.err,
              "manifest-sign: wrote the secret key '" + secretFile +
                  "' (mode 0600, sealed with the passphrase) and the public key '" + publicFile +
                  "'; its release series will be recorded in the ledger '" + secretFile +
                  ".ledger' from the first signature (keep it with the key, and back "
                  "both up)\n");
    EXPECT_EQ(keygen.out.size(), 44u);
    EXPECT_EQ(fs::status(secretFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::string content(100000, 'p');
    const std::string package = dir.write("TARQ-OS-tool-1.0+2.pkg", content);
    const std::string envelope = (dir.path() / "tool.envelope").string();
    const Outcome signing =
        runSigner({"sign", "-s", secretFile, "--passphrase-file", passphrase, "--package", package,
                   "--volg", "7", "--geldig-tot", "9223372036854775807", "-o", envelope});
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(signing.out, "");
    EXPECT_EQ(signing.err, "manifest-sign: signed TARQ-OS-tool-1.0+2.pkg volg 7 key " +
                               keygen.out.substr(0, 8) + " to '" + envelope + "'\n");

    const Outcome verified = runVerifier({keygen.out.substr(0, 43), envelope});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out, "naam=TARQ-OS-tool-1.0+2.pkg\nsha256=" + fixture::sha256Hex(content) +
                                "\nvolg=7\ngeldig_tot=9223372036854775807\n");

    const Outcome pubkey = runSigner({"pubkey", "-s", secretFile, "--passphrase-file", passphrase});
    EXPECT_EQ(pubkey.status, 0);
    EXPECT_EQ(pubkey.out, keygen.out);
}

TEST_F(Signer, SignsToStdoutWithANewlineThatTheVerifierAccepts) {
    const Outcome signing = sign(fields());
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(signing.out.back(), '\n');
    const Outcome verified = runVerifier({plainPublic, dir.write("e", signing.out)});
    EXPECT_EQ(verified.status, 0);
}

TEST_F(Signer, RefusesEveryInvalidFieldAndNamesIt) {
    const std::string badPackage = dir.write("tarq-os-a.pkg", "x");
    // A refused naam is quoted, escaped, with the part of the rule it breaks.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
        {fields("TARQ-OS-.pkg"),
         "naam 'TARQ-OS-.pkg': between TARQ-OS- and .pkg it must have 1 to 40 characters, not 0",
         "empty middle"},
        {fields("TARQ-OS-" + std::string(41, 'x') + ".pkg"),
         "naam 'TARQ-OS-" + std::string(41, 'x') +
             ".pkg': between TARQ-OS- and .pkg it must have 1 to 40 characters, not 41",
         "middle too long"},
        {fields("TARQ-OS-a..b.pkg"), "naam 'TARQ-OS-a..b.pkg': it must not contain \"..\"",
         "two full stops"},
        {fields("TARQ-OS-a.pkg\n"), "naam 'TARQ-OS-a.pkg\\n': it must end in .pkg", "line feed"},
        {fields("TARQ-OS-a_b.pkg"),
         "naam 'TARQ-OS-a_b.pkg': between TARQ-OS- and .pkg it may hold only 0-9 A-Z a-z . + -, "
         "not '_'",
         "underscore"},
        {fields("TARQ-OS-\xff.pkg"),
         "naam 'TARQ-OS-\\xFF.pkg': between TARQ-OS- and .pkg it may hold only", "not UTF-8"},
        {fields("TARQ-OS-\x1b[31m.pkg"), "naam 'TARQ-OS-\\x1B[31m.pkg'", "escape sequence"},
        {{"--package", badPackage, "--volg", "1", "--geldig-tot", "1"},
         "naam 'tarq-os-a.pkg': it must begin with TARQ-OS-",
         "package name"},
        {{"--naam", "TARQ-OS-a.pkg", "--sha256", std::string(64, 'A'), "--volg", "1",
          "--geldig-tot", "1"},
         "sha256 must",
         "upper-case digits"},
        {fields("TARQ-OS-a.pkg", "1", "0"), "geldig_tot must", "geldig_tot 0"},
    };
    for (const auto& [args, message, what] : cases) {
        expectRefused(sign(args), "invalid manifest: " + message, what);
    }
    expectRefused(sign(fields("TARQ-OS-a.pkg", "1", "x")),
                  "--geldig-tot 'x' is not a time: give seconds since the epoch", "geldig_tot x");
}

TEST_F(Signer, SignPayloadSignsExtraKeysAsTheyAre) {
    const std::string payload =
        R"({"soort":"pkg-manifest","extra":{"notes":"x"},"naam":"TARQ-OS-a.pkg","sha256":")" +
        fixture::ManifestFields().sha256 + R"(","volg":5,"geldig_tot":6})";
    const std::string envelope = (dir.path() / "out").string();
    const Outcome signing = runSigner(std::vector<std::string>{"sign-payload", "-s", plainKey,
                                                               dir.write("payload.json", payload),
                                                               "-o", envelope, "--allow-expired"} +
                                      ledger());
    ASSERT_EQ(signing.status, 0) << signing.err;
    const Outcome verified = runVerifier({plainPublic, envelope});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out, "naam=TARQ-OS-a.pkg\nsha256=" + fixture::ManifestFields().sha256 +
                                "\nvolg=5\ngeldig_tot=6\n");

    const std::string manifest = fixture::manifestJson();
    expectRefused(runSigner(std::vector<std::string>{
                                "sign-payload", "-s", plainKey,
                                dir.write("dup.json", manifest.substr(0, manifest.size() - 1) +
                                                          R"(,"volg":1})")} +
                            ledger()),
                  "invalid manifest: the payload is not one JSON object", "duplicate key");
    expectRefused(
        runSigner(std::vector<std::string>{
                      "sign-payload", "-s", plainKey, "--allow-expired",
                      dir.write("big.json", manifest.substr(0, manifest.size() - 1) + ",\"x\":\"" +
                                                std::string(3000, 'x') + "\"}")} +
                  ledger()),
        "too large", "payload too large for an envelope");
    // A grootte the verifier would ignore but a consumer would refuse is
    // never signed.
    expectRefused(runSigner(std::vector<std::string>{
                                "sign-payload", "-s", plainKey, "--allow-expired",
                                dir.write("size.json", manifest.substr(0, manifest.size() - 1) +
                                                           R"(,"grootte":"12"})")} +
                            ledger()),
                  "invalid manifest: its grootte is not the package's size in bytes",
                  "grootte as a string");
}

TEST_F(Signer, RefusesAWrongPassphrase) {
    expectRefused(runSigner({"pubkey", "-s", sealedKey, "--passphrase-file", wrongPassphrase}),
                  "wrong passphrase", "wrong passphrase");
}

// At the terminal a mistyped passphrase is asked for again, three tries in
// all; each later prompt says the last one was wrong.
TEST_F(Signer, AsksAgainAfterAWrongPassphraseThreeTriesInAll) {
    const std::string right = "correct horse battery staple\n", wrong = "incorrect horse\n";
    const std::string first = "Passphrase for '" + sealedKey + "': ";
    const std::string second = "(try 2 of 3). " + first, third = "(try 3 of 3). " + first;
    const std::vector<std::string> args = {"pubkey", "-s", sealedKey};
    struct Case {
        std::vector<std::pair<std::string, std::string>> steps;
        int status;
    };
    for (const auto& [steps, status] : std::vector<Case>{
             {{{first, right}}, 0},
             {{{first, wrong}, {second, right}}, 0},
             {{{first, wrong}, {second, wrong}, {third, right}}, 0},
             {{{first, wrong}, {second, wrong}, {third, wrong}}, 1},
         }) {
        const TerminalRun run = onTerminal(args, steps);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.shown;
        EXPECT_EQ(WEXITSTATUS(run.status), status) << run.shown;
        EXPECT_EQ(run.shown.find("(try 4 of 3)"), std::string::npos) << run.shown;
        EXPECT_EQ(run.shown.find(sealedPublic) != std::string::npos, status == 0) << run.shown;
        if (status != 0) {
            EXPECT_NE(run.shown.find("wrong passphrase, or the key file was changed"),
                      std::string::npos)
                << run.shown;
        }
    }
}

// An empty passphrase is refused where it is typed, not after it was typed
// a second time.
TEST_F(Signer, RefusesAnEmptyNewPassphraseAtTheFirstPrompt) {
    const std::string secret = (dir.path() / "empty.sec").string();
    const TerminalRun run = onTerminal({"keygen", "-s", secret}, {{"New passphrase: ", "\n"}});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.shown;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.shown;
    EXPECT_NE(run.shown.find("the passphrase is empty"), std::string::npos) << run.shown;
    EXPECT_EQ(run.shown.find("Repeat passphrase"), std::string::npos) << run.shown;
    EXPECT_FALSE(fs::exists(secret));
}

// "--passphrase-file -" reads the passphrase from standard input.
TEST_F(Signer, ReadsThePassphraseFromStandardInputForADash) {
    for (const auto& [input, status] :
         std::vector<std::pair<std::string, int>>{{passphrase, 0}, {wrongPassphrase, 1}}) {
        fixture::RunOptions fromInput;
        fromInput.prefix = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", input};
        const Outcome outcome =
            runSigner({"pubkey", "-s", sealedKey, "--passphrase-file", "-"}, fromInput);
        EXPECT_EQ(outcome.status, status) << outcome.err;
        EXPECT_EQ(outcome.out, status == 0 ? sealedPublic + "\n" : "") << outcome.err;
    }
}

TEST_F(Signer, FailsAtOnceWithoutATerminalOrPassphraseFile) {
    fixture::RunOptions noTerminal;
    noTerminal.prefix = {"setsid", "-w"};
    noTerminal.timeout = std::chrono::seconds(10);
    const Outcome outcome = runSigner({"pubkey", "-s", sealedKey}, noTerminal);
    expectRefused(outcome, "--passphrase-file", "no terminal");
}

TEST_F(Signer, NeverOverwritesAnExistingFile) {
    const std::string existing = dir.write("existing", "keep me\n");
    expectRefused(runSigner({"keygen", "-s", existing, "--unencrypted"}), "already exists",
                  "existing secret key file");
    EXPECT_EQ(slurp(existing), "keep me\n");

    const std::string secret = (dir.path() / "new.sec").string();
    expectRefused(runSigner({"keygen", "-s", secret, "-p", existing, "--unencrypted"}),
                  "already exists", "existing public key file");
    EXPECT_EQ(slurp(existing), "keep me\n");
    EXPECT_FALSE(fs::exists(secret)) << "a half-made key pair was left behind";
}

TEST_F(Signer, LeavesNoPartialOutputWhenSigningFails) {
    const std::string out = (dir.path() / "out.envelope").string();
    expectRefused(sign(fields("TARQ-OS-.pkg") + std::vector<std::string>{"-o", out}), "naam",
                  "invalid naam with -o");
    expectRefused(runSigner(std::vector<std::string>{"sign", "-s", sealedKey, "--passphrase-file",
                                                     wrongPassphrase, "-o", out} +
                            fields() + ledger()),
                  "wrong passphrase", "wrong passphrase with -o");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);

    const std::string earlier = sign(fields()).out;
    const std::string previous = dir.write("previous.envelope", earlier);
    expectRefused(sign(fields("TARQ-OS-.pkg") + std::vector<std::string>{"-o", previous}), "naam",
                  "invalid naam over an existing output");
    EXPECT_EQ(slurp(previous), earlier);
}

TEST_F(Signer, SealsTheSeed) {
    // Opens the sealed key file as its format describes, and looks for the
    // seed in every common spelling.
    const std::string content = slurp(sealedKey);
    std::map<std::string, std::string> field;
    std::size_t authenticated = 0;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = content.find('\n', at);
        const std::string line = content.substr(at, end - at);
        if (line.starts_with("sealed-seed: ")) authenticated = at;
        const auto colon = line.find(": ");
        if (colon != std::string::npos) field[line.substr(0, colon)] = line.substr(colon + 2);
        at = end + 1;
    }
    ASSERT_EQ(field["kdf"], "argon2id");
    const auto decode = [](const std::string& text) {
        std::string bytes(text.size(), '\0');
        std::size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        bytes.resize(length);
        return bytes;
    };
    const std::string salt = decode(field["salt"]), nonce = decode(field["nonce"]),
                      sealed = decode(field["sealed-seed"]);
    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    const std::string secret = "correct horse battery staple";
    ASSERT_EQ(crypto_pwhash(key, sizeof key, secret.data(), secret.size(),
                            reinterpret_cast<const unsigned char*>(salt.data()),
                            std::stoull(field["opslimit"]), std::stoull(field["memlimit"]),
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    std::string seed(crypto_sign_SEEDBYTES, '\0');
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(seed.data()), nullptr, nullptr,
                  reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                  reinterpret_cast<const unsigned char*>(content.data()), authenticated,
                  reinterpret_cast<const unsigned char*>(nonce.data()), key),
              0);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(publicKey, secretKey,
                             reinterpret_cast<const unsigned char*>(seed.data()));
    EXPECT_EQ(fixture::b64url({reinterpret_cast<const char*>(publicKey), sizeof publicKey}),
              sealedPublic);

    char hex[2 * crypto_sign_SEEDBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(seed.data()),
                   seed.size());
    for (const std::string& spelling :
         {seed, fixture::b64url(seed), fixture::b64(seed).substr(0, 43), std::string(hex)}) {
        EXPECT_EQ(content.find(spelling), std::string::npos);
    }
    // The unsealed file does hold it, as asked for.
    EXPECT_NE(slurp(plainKey).find("seed: "), std::string::npos);
}

TEST_F(Signer, ReportsCommandLineErrorsWithStatus2) {
    const std::vector<std::vector<std::string>> usages = {
        {},
        {"frobnicate"},
        {"sign", "-s", plainKey, "--naam", "TARQ-OS-a.pkg"},
        {"sign", "-s", plainKey, "--package", "p", "--naam", "n", "--volg", "1", "--geldig-tot",
         "1"},
        {"keygen"},
        {"keygen", "-s", "x", "--bogus"},
        {"keygen", "-s", "x", "-s", "y"},
        {"sign-payload", "-s", plainKey},
        {"pubkey", "-s", plainKey, "extra"},
    };
    for (const auto& args : usages) {
        const Outcome outcome = runSigner(args);
        EXPECT_EQ(outcome.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err, "");
    }
    for (const std::string command : {"keygen", "pubkey", "sign", "sign-payload"}) {
        const Outcome outcome = runSigner({command, "--help"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(outcome.out.starts_with("usage: manifest-sign " + command)) << outcome.out;
    }
}

}  // namespace
