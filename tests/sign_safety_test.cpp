// manifest-sign under mistakes and signals: it never destroys an input,
// leaves nothing half-made when interrupted, makes its files durable, keeps
// secrets out of core dumps, refuses key files others can read, and never
// echoes raw control characters from a file or an argument.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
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

class SignerSafety : public fixture::KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        package = dir.write("TARQ-OS-tool-1.0.pkg", "the package\n");
    }
    std::vector<std::string> signArgs(const std::string& out) const {
        return {"sign", "-s",           key,   "--package", package, "--volg",
                "1",    "--geldig-tot", "+1d", "-o",        out};
    }
    // Runs manifest-sign with the test shim preloaded and `settings` in its
    // environment.
    Outcome runShimmed(const std::vector<std::string>& args,
                       const std::vector<std::string>& settings) const {
        fixture::RunOptions options;
        options.prefix = fixture::shimmed(settings);
        return runSigner(args, options);
    }
    std::vector<std::string> namesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static void expectOneLine(const Outcome& outcome, const std::string& message) {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }

    std::string package;
};

TEST_F(SignerSafety, NeverWritesTheOutputOverAnInput) {
    const std::string passphrase = dir.write("passphrase", "words\n");
    const std::string payload = dir.write("payload.json", fixture::manifestJson());
    const std::string keyLink = (dir.path() / "hard-link-to-key").string();
    ASSERT_EQ(::link(key.c_str(), keyLink.c_str()), 0);
    const std::string keyContent = slurp(key);
    const auto withPassphrase = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--passphrase-file", passphrase});
        return args;
    };
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
        {signArgs(key), key, "is the secret key file"},
        {signArgs(keyLink), keyLink, "is the secret key file"},
        {signArgs(package), package, "is the package"},
        {withPassphrase(signArgs(passphrase)), passphrase, "is the passphrase file"},
        {{"sign-payload", "-s", key, payload, "-o", payload}, payload, "is the payload file"},
    };
    for (const auto& [args, target, message] : cases) {
        const std::string before = slurp(target);
        expectOneLine(runSigner(args), message);
        EXPECT_EQ(slurp(target), before) << target;
    }
    EXPECT_EQ(slurp(key), keyContent);
}

TEST_F(SignerSafety, ReplacesAnExistingOutputOnlyWhenItIsAnEnvelope) {
    const std::string text = dir.write("notes.txt", "keep me\n");
    expectOneLine(runSigner(signArgs(text)), "exists and is not an envelope");
    EXPECT_EQ(slurp(text), "keep me\n");

    const std::string subdirectory = (dir.path() / "sub").string();
    fs::create_directory(subdirectory);
    expectOneLine(runSigner(signArgs(subdirectory)), "exists and is not an envelope");

    const std::string envelope = (dir.path() / "tool.envelope").string();
    ASSERT_EQ(runSigner(signArgs(envelope)).status, 0);
    const std::string link = (dir.path() / "link.envelope").string();
    fs::create_symlink(envelope, link);
    expectOneLine(runSigner(signArgs(link)), "exists and is not an envelope");

    // An earlier envelope is what -o is for (here the same package under a
    // new volg, which the ledger allows only when asked).
    const Outcome again = runSigner({"sign", "-s", key, "--package", package, "--volg", "2",
                                     "--geldig-tot", "+2d", "-o", envelope, "--allow-rollback"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(runVerifier({publicKey, envelope}).out.find("volg=2\n") != std::string::npos, true);
}

// Only a file that is not there may be taken for a new one. On a 32-bit
// machine a build without large-file support cannot lstat a file of 2 GiB
// or more (EOVERFLOW); the shim makes lstat fail that way here.
TEST_F(SignerSafety, NeverReplacesAnOutputItCannotExamine) {
    const std::string text = dir.write("large.img", "keep me\n");
    for (const int error : {EOVERFLOW, EACCES, EIO}) {
        const Outcome outcome = runShimmed(
            signArgs(text), {"MV_SHIM_LSTAT_FAIL=" + std::to_string(error) + ":" + text});
        expectOneLine(outcome, "cannot examine");
        EXPECT_EQ(slurp(text), "keep me\n") << "errno " << error;
    }
}

TEST_F(SignerSafety, AnInterruptedKeygenLeavesNoKeyFile) {
    const auto before = namesInDir();
    // keygen syncs the secret file, its directory, the public file, the
    // directory again: interrupted at each, nothing of the pair remains.
    for (const auto& [at, signal] :
         std::vector<std::pair<int, int>>{{1, SIGINT}, {2, SIGTERM}, {3, SIGHUP}, {4, SIGINT}}) {
        const std::string secret = (dir.path() / "new.sec").string();
        const std::string pub = (dir.path() / "new.pub").string();
        const Outcome outcome =
            runShimmed({"keygen", "-s", secret, "-p", pub, "--unencrypted"},
                       {"MV_SHIM_RAISE=" + std::to_string(at) + ":" + std::to_string(signal)});
        EXPECT_EQ(outcome.status, 128 + signal) << "at fsync " << at << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(namesInDir(), before) << "at fsync " << at;
    }
}

TEST_F(SignerSafety, AFailedKeygenLeavesNoKeyFile) {
    const auto before = namesInDir();
    const std::string secret = (dir.path() / "new.sec").string();
    const std::string pub = (dir.path() / "new.pub").string();
    fixture::RunOptions closedStdout;
    closedStdout.out = fixture::Stdout::closed;
    const Outcome outcome =
        runSigner({"keygen", "-s", secret, "-p", pub, "--unencrypted"}, closedStdout);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("standard output"), std::string::npos) << outcome.err;
    EXPECT_EQ(namesInDir(), before);
}

TEST_F(SignerSafety, AnInterruptedSignLeavesNoTemporaryFileAndTheOldEnvelope) {
    const std::string envelope = (dir.path() / "tool.envelope").string();
    ASSERT_EQ(runSigner(signArgs(envelope)).status, 0);
    const std::string old = slurp(envelope);
    const auto before = namesInDir();
    // The ledger is synced first, then the temporary file: interrupted at
    // the second.
    const Outcome outcome = runShimmed({"sign", "-s", key, "--package", package, "--volg", "1",
                                        "--geldig-tot", "+9d", "-o", envelope},
                                       {"MV_SHIM_RAISE=2:" + std::to_string(SIGTERM)});
    EXPECT_EQ(outcome.status, 128 + SIGTERM) << outcome.err;
    EXPECT_EQ(namesInDir(), before);
    EXPECT_EQ(slurp(envelope), old);
}

// The signal comes right after the file is created (through the shim),
// before the old signer had registered it for removal.
TEST_F(SignerSafety, ASignalAsAFileIsCreatedStillRemovesIt) {
    const auto before = namesInDir();
    const std::string secret = (dir.path() / "new.sec").string();
    const Outcome keygen = runShimmed({"keygen", "-s", secret, "--unencrypted"},
                                      {"MV_SHIM_CREATED=new.sec:" + std::to_string(SIGINT)});
    EXPECT_EQ(keygen.status, 128 + SIGINT) << keygen.err;
    EXPECT_EQ(namesInDir(), before);

    const fixture::TempDir out;
    const Outcome sign = runShimmed({"sign", "-s", key, "--package", package, "--volg", "9",
                                     "--geldig-tot", "+9d", "--out-dir", out.path().string()},
                                    {"MV_SHIM_CREATED=.manifest-new-:" + std::to_string(SIGHUP)});
    EXPECT_EQ(sign.status, 128 + SIGHUP) << sign.err;
    EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(SignerSafety, SyncsTheDirectoryAfterEveryNewName) {
    const std::string log = (dir.path() / "log").string();
    const fixture::TempDir out;
    const std::string secret = (out.path() / "new.sec").string();
    const std::string pub = (out.path() / "new.pub").string();
    ASSERT_EQ(
        runShimmed({"keygen", "-s", secret, "-p", pub, "--unencrypted"}, {"MV_SHIM_LOG=" + log})
            .status,
        0);
    const std::string outDir = out.path().string();
    EXPECT_EQ(slurp(log), "fsync " + secret + "\nfsync " + outDir + "\nfsync " + pub + "\nfsync " +
                              outDir + "\n");

    fs::remove(log);
    const std::string envelope = (out.path() / "tool.envelope").string();
    ASSERT_EQ(runShimmed(signArgs(envelope), {"MV_SHIM_LOG=" + log}).status, 0);
    const std::string calls = slurp(log);
    const auto renamed = calls.find("rename ");
    ASSERT_NE(renamed, std::string::npos) << calls;
    EXPECT_TRUE(calls.substr(renamed).find(" " + envelope + "\nfsync " + outDir + "\n") !=
                std::string::npos)
        << calls;
}

TEST_F(SignerSafety, KeepsSecretsOutOfCoreDumps) {
    // In process, at the moment the new key is written.
    const std::string log = (dir.path() / "log").string();
    const std::string secret = (dir.path() / "new.sec").string();
    ASSERT_EQ(runShimmed({"keygen", "-s", secret, "--unencrypted"},
                         {"MV_SHIM_LOG=" + log, "MV_SHIM_CHECK_DUMP=1"})
                  .status,
              0);
    EXPECT_NE(slurp(log).find("dumpable 0 core 0\n"), std::string::npos) << slurp(log);

    // From outside: SIGQUIT, with core dumps allowed, while a new seed waits
    // in memory for its passphrase.
    const std::string fifo = (dir.path() / "passphrase").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open here so the signer's open never blocks; not inherited.
    const int holder = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const std::string secret2 = (dir.path() / "other.sec").string();
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        ::execl(MV_SIGN_BINARY, "manifest-sign", "keygen", "-s", secret2.c_str(),
                "--passphrase-file", fifo.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    // Wait until the signer (not the child before exec) has opened the
    // FIFO, so it is blocked reading it.
    bool waiting = false;
    const std::string proc = "/proc/" + std::to_string(child);
    for (int tries = 0; tries < 1000 && !waiting; ++tries) {
        std::error_code ignored;
        const bool signer = fs::read_symlink(proc + "/exe", ignored) == fs::path(MV_SIGN_BINARY);
        for (const auto& fd : fs::directory_iterator(proc + "/fd", ignored)) {
            if (signer && fs::read_symlink(fd.path(), ignored) == fifo) waiting = true;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGQUIT);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(holder);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_FALSE(WCOREDUMP(status)) << "a core file holds the seed";
}

// Runs keygen on a fresh terminal, interrupts it at the passphrase prompt,
// and gives the terminal's settings afterwards.
termios interruptAtThePrompt(const std::string& secret, int signal, int& status) {
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execl(MV_SIGN_BINARY, "manifest-sign", "keygen", "-s", secret.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    std::string shown;
    char buffer[256];
    while (shown.find("New passphrase: ") == std::string::npos) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    termios atPrompt{};
    ::tcgetattr(terminal, &atPrompt);
    EXPECT_EQ(atPrompt.c_lflag & ECHO, 0u) << "echo is off while the passphrase is typed";
    ::kill(child, signal);
    ::waitpid(child, &status, 0);
    termios after{};
    ::tcgetattr(terminal, &after);
    ::close(terminal);
    return after;
}

TEST_F(SignerSafety, RestoresTheTerminalWhenInterruptedAtThePrompt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        int status = 0;
        const termios after =
            interruptAtThePrompt((dir.path() / "never.sec").string(), signal, status);
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo left off after signal " << signal;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_FALSE(fs::exists(dir.path() / "never.sec"));
    }
}

TEST_F(SignerSafety, RefusesAKeyFileOthersCanReadOrWrite) {
    for (const mode_t mode : {0640, 0604, 0620, 0602, 0666}) {
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        const Outcome outcome = runSigner({"pubkey", "-s", key});
        expectOneLine(outcome, "chmod 600 '" + key + "'");
    }
    ASSERT_EQ(::chmod(key.c_str(), 0700), 0);
    EXPECT_EQ(runSigner({"pubkey", "-s", key}).status, 0);
}

TEST_F(SignerSafety, RefusesAnUnsealedKeyWhenAPassphraseIsGiven) {
    const std::string passphrase = dir.write("passphrase", "words\n");
    expectOneLine(runSigner({"pubkey", "-s", key, "--passphrase-file", passphrase}),
                  "the key is not sealed, but a passphrase was given");
}

TEST_F(SignerSafety, EscapesControlCharactersFromFilesAndArguments) {
    std::string content = slurp(key);
    content.replace(content.find("kdf: none"), 9, "kdf: \x1b]0;owned\x07\x1b[2J");
    const std::string tampered = dir.write("tampered.sec", content);
    ASSERT_EQ(::chmod(tampered.c_str(), 0600), 0);
    const Outcome outcome = runSigner({"pubkey", "-s", tampered});
    expectOneLine(outcome, "unknown kdf '\\x1B]0;owned\\x07\\x1B[2J'");
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos);

    const Outcome missing = runSigner({"pubkey", "-s", "no\x1b[2Jsuch"});
    expectOneLine(missing, "'no\\x1B[2Jsuch'");
    const Outcome option = runSigner({"pubkey", "-s", key, "--\x1b[2J"});
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err.find('\x1b'), std::string::npos) << option.err;

    const std::string payload = dir.write(
        "payload.json", R"({"soort":"pkg-manifest","naam":"TARQ-OS-a..pkg\u001b[2J","sha256":")" +
                            fixture::ManifestFields().sha256 + R"(","volg":1,"geldig_tot":2})");
    expectOneLine(runSigner({"sign-payload", "-s", key, payload}),
                  "naam 'TARQ-OS-a..pkg\\x1B[2J': it must end in .pkg");
}

TEST_F(SignerSafety, PrintsItsVersion) {
    const Outcome version = runSigner({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("manifest-sign ") + MV_VERSION + "\n");
    EXPECT_NE(runSigner({"--help"}).out.find("--version"), std::string::npos);
}

}  // namespace
