// manifest-sign at release scale: many packages in one run, hashing checked
// against sha256sum, progress only on a terminal, and signing through a
// real ssh-agent, with every way the agent can fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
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

class Release : public fixture::KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        out = (dir.path() / "out").string();
        fs::create_directory(out);
    }
    std::string package(const std::string& name, const std::string& content) const {
        return dir.write(name, content);
    }
    // manifest-sign with `args`, then --volg 3 --geldig-tot 4.
    static Outcome signWith(std::vector<std::string> args,
                            const fixture::RunOptions& options = {}) {
        args.insert(args.end(), {"--volg", "3", "--geldig-tot", "4"});
        return runSigner(args, options);
    }
    std::vector<std::string> outNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The summary manifest-verify prints for an envelope of `name`.
    static std::string summary(const std::string& name, const std::string& content) {
        return "naam=" + name + "\nsha256=" + fixture::sha256Hex(content) +
               "\nvolg=3\ngeldig_tot=4\n";
    }

    std::string out;
};

TEST_F(Release, SignsManyPackagesInOneRun) {
    std::vector<std::string> args = {"sign", "-s", key, "--out-dir", out};
    std::vector<std::pair<std::string, std::string>> packages;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "TARQ-OS-part" + std::to_string(i) + "-1.0.pkg";
        const std::string content(1000 * i + 1, static_cast<char>('a' + i));
        packages.emplace_back(name, content);
        args.insert(args.end(), {"--package", package(name, content)});
    }
    const Outcome signing = signWith(args);
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(signing.out + signing.err, "");
    for (const auto& [name, content] : packages) {
        const Outcome verified = runVerifier({publicKey, out + "/" + name + ".envelope"});
        EXPECT_EQ(verified.status, 0) << name;
        EXPECT_EQ(verified.out, summary(name, content));
    }
}

TEST_F(Release, ABadNameAmongManyWritesNothing) {
    const Outcome signing = signWith(
        {"sign", "-s", key, "--out-dir", out, "--package", package("TARQ-OS-a.pkg", "a"),
         "--package", package("TARQ-OS-b..pkg", "b"), "--package", package("TARQ-OS-c.pkg", "c")});
    EXPECT_EQ(signing.status, 1);
    EXPECT_NE(signing.err.find("naam 'TARQ-OS-b..pkg'"), std::string::npos) << signing.err;
    EXPECT_TRUE(outNames().empty());
}

TEST_F(Release, AnUnreadablePackageGetsNoEnvelopeAndTheOthersDo) {
    const std::string missing = (dir.path() / "TARQ-OS-gone.pkg").string();
    const Outcome signing =
        signWith({"sign", "-s", key, "--out-dir", out, "--package", package("TARQ-OS-a.pkg", "a"),
                  "--package", missing, "--package", package("TARQ-OS-c.pkg", "c")});
    EXPECT_EQ(signing.status, 1);
    EXPECT_EQ(signing.err,
              "manifest-sign: cannot open package '" + missing + "': No such file or directory\n");
    EXPECT_EQ(outNames(),
              (std::vector<std::string>{"TARQ-OS-a.pkg.envelope", "TARQ-OS-c.pkg.envelope"}));
}

TEST_F(Release, RefusesAmbiguousOutputs) {
    const std::string a = package("TARQ-OS-a.pkg", "a");
    fs::create_directory(dir.path() / "other");
    const std::string sameName = dir.write("other/TARQ-OS-a.pkg", "other a");
    EXPECT_EQ(signWith({"sign", "-s", key, "--package", a, "--package", a}).status, 2);
    EXPECT_EQ(
        signWith({"sign", "-s", key, "--package", a, "-o", out + "/x", "--out-dir", out}).status,
        2);
    const Outcome clash =
        signWith({"sign", "-s", key, "--out-dir", out, "--package", a, "--package", sameName});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("same file"), std::string::npos) << clash.err;
    EXPECT_TRUE(outNames().empty());
}

TEST_F(Release, UnlocksTheKeyOnceForManyPackages) {
    // The passphrase arrives through a FIFO, written once: a second read
    // would wait for a writer that never comes.
    const std::string sealed = (dir.path() / "sealed.sec").string();
    const std::string words = dir.write("words", "release words\n");
    ASSERT_EQ(runSigner({"keygen", "-s", sealed, "--passphrase-file", words}).status, 0);
    const std::string fifo = (dir.path() / "passphrase").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo) << "release words\n"; });
    fixture::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const Outcome signing =
        signWith({"sign", "-s", sealed, "--passphrase-file", fifo, "--out-dir", out, "--package",
                  package("TARQ-OS-a.pkg", "a"), "--package", package("TARQ-OS-b.pkg", "b"),
                  "--package", package("TARQ-OS-c.pkg", "c")},
                 options);
    // Should the signer never have opened the FIFO, this lets the writer end.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(release);
    EXPECT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(outNames().size(), 3u);
}

TEST_F(Release, HashesALargePackageAsSha256sumDoes) {
    // 96 MiB, mostly a hole, with data at both ends and in the middle.
    const std::string large = (dir.path() / "TARQ-OS-large-1.0.pkg").string();
    {
        std::ofstream file(large, std::ios::binary);
        file << "head";
        file.seekp(48 << 20);
        file << "middle";
        file.seekp((96 << 20) - 4);
        file << "tail";
    }
    const Outcome summed = fixture::runProgram("/usr/bin/sha256sum", {large});
    ASSERT_EQ(summed.status, 0);
    const Outcome signing = signWith({"sign", "-s", key, "--package", large});
    ASSERT_EQ(signing.status, 0) << signing.err;
    const Outcome verified = runVerifier({publicKey, dir.write("large.envelope", signing.out)});
    EXPECT_EQ(verified.out.substr(verified.out.find("sha256=") + 7, 64), summed.out.substr(0, 64));
}

// A package that takes `seconds` to arrive, through a FIFO.
class SlowPackage {
public:
    SlowPackage(const fs::path& dir, double seconds)
        : path_((dir / "TARQ-OS-slow-1.0.pkg").string()) {
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::thread([this, seconds] {
            std::ofstream fifo(path_);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            fifo << "slow";
        });
    }
    ~SlowPackage() { writer_.join(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::thread writer_;
};

TEST_F(Release, ShowsProgressOnlyOnATerminal) {
    {
        const SlowPackage slow(dir.path(), 1.6);
        const Outcome quiet =
            signWith({"sign", "-s", key, "--out-dir", out, "--package", slow.path()});
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "") << "no progress when stderr is not a terminal";
    }
    fs::remove(dir.path() / "TARQ-OS-slow-1.0.pkg");
    const SlowPackage slow(dir.path(), 1.6);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execl(MV_SIGN_BINARY, "manifest-sign", "sign", "-s", key.c_str(), "--out-dir",
                out.c_str(), "--package", slow.path().c_str(), "--volg", "3", "--geldig-tot", "4",
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    const std::string shown = fixture::drain(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("hashing: 0 of 1 packages"), std::string::npos) << shown;
}

// An ssh-agent of the test's own, on a socket in the test's directory.
class Agent {
public:
    explicit Agent(const fs::path& dir) : socket_((dir / "agent.sock").string()) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(121);
        }
        for (int tries = 0; tries < 500 && !fs::exists(socket_); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Agent() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& socket() const { return socket_; }
    // Runs `program` with this agent in the environment.
    Outcome run(const std::string& program, const std::vector<std::string>& args) const {
        fixture::RunOptions options;
        options.prefix = {"env", "SSH_AUTH_SOCK=" + socket_, "SSH_ASKPASS=/bin/false", "DISPLAY="};
        return fixture::runProgram(program, args, options);
    }
    // A new ssh-ed25519 key pair: the private key file's path.
    static std::string newKey(const fs::path& dir, const std::string& name) {
        const std::string path = (dir / name).string();
        fixture::runProgram("/usr/bin/ssh-keygen",
                            {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path});
        return path;
    }

private:
    std::string socket_;
    pid_t pid_;
};

TEST_F(Release, SignsThroughARealSshAgent) {
    const Agent agent(dir.path());
    const std::string sshKey = Agent::newKey(dir.path(), "publisher");
    ASSERT_EQ(agent.run("/usr/bin/ssh-add", {"-q", sshKey}).status, 0);

    const Outcome pub = runSigner({"pubkey", "--ssh-pub", sshKey + ".pub"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    ASSERT_EQ(pub.out.size(), 44u);
    const std::string agentKey = pub.out.substr(0, 43);

    const std::string a = package("TARQ-OS-a.pkg", "a"), b = package("TARQ-OS-b.pkg", "b");
    for (const std::string& named : {sshKey + ".pub", agentKey}) {
        const Outcome signing =
            agent.run(MV_SIGN_BINARY, {"sign", "--ssh-agent", named, "--out-dir", out, "--package",
                                       a, "--package", b, "--volg", "3", "--geldig-tot", "4"});
        ASSERT_EQ(signing.status, 0) << signing.err;
        EXPECT_EQ(runVerifier({agentKey, out + "/TARQ-OS-a.pkg.envelope"}).out,
                  summary("TARQ-OS-a.pkg", "a"));
        EXPECT_EQ(runVerifier({agentKey, out + "/TARQ-OS-b.pkg.envelope"}).out,
                  summary("TARQ-OS-b.pkg", "b"));
    }
    const std::string payload = dir.write("payload.json", fixture::manifestJson());
    const Outcome payloadSigning =
        agent.run(MV_SIGN_BINARY, {"sign-payload", "--ssh-agent", agentKey, payload});
    ASSERT_EQ(payloadSigning.status, 0) << payloadSigning.err;
    EXPECT_EQ(runVerifier({agentKey, dir.write("p.envelope", payloadSigning.out)}).out,
              fixture::summaryFor());
}

// An agent that answers every request with `reply`, once.
class FakeAgent {
public:
    FakeAgent(const fs::path& dir, std::string reply)
        : socket_((dir / "fake.sock").string()), reply_(std::move(reply)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        server_ = std::thread([this] {
            const int client = ::accept(listener_, nullptr, nullptr);
            char request[4096];
            if (::read(client, request, sizeof request) > 0) {
                (void)!::write(client, reply_.data(), reply_.size());
            }
            ::close(client);
        });
    }
    ~FakeAgent() {
        server_.join();
        ::close(listener_);
    }
    const std::string& socket() const { return socket_; }

private:
    std::string socket_, reply_;
    int listener_;
    std::thread server_;
};

TEST_F(Release, ReportsEveryAgentFailureInOneLineAndWritesNothing) {
    const std::string sshKey = Agent::newKey(dir.path(), "held");
    const std::string otherKey = Agent::newKey(dir.path(), "other");
    const std::string target = out + "/x.envelope";
    const std::vector<std::string> args = {"sign",
                                           "--ssh-agent",
                                           sshKey + ".pub",
                                           "--naam",
                                           "TARQ-OS-a.pkg",
                                           "--sha256",
                                           fixture::ManifestFields().sha256,
                                           "--volg",
                                           "3",
                                           "--geldig-tot",
                                           "4",
                                           "-o",
                                           target};
    const auto expectRefused = [&](const std::string& socket, const std::string& message) {
        fixture::RunOptions options;
        options.prefix = {"env", "SSH_AUTH_SOCK=" + socket, "SSH_ASKPASS=/bin/false", "DISPLAY="};
        if (socket.empty()) options.prefix = {"env", "-u", "SSH_AUTH_SOCK"};
        const Outcome outcome = runSigner(args, options);
        EXPECT_EQ(outcome.status, 1) << message;
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        EXPECT_FALSE(fs::exists(target)) << message;
    };
    expectRefused("", "no SSH agent: SSH_AUTH_SOCK is not set");
    expectRefused((dir.path() / "nobody.sock").string(), "cannot reach the SSH agent");
    {
        const Agent agent(dir.path());
        ASSERT_EQ(agent.run("/usr/bin/ssh-add", {"-q", otherKey}).status, 0);
        expectRefused(agent.socket(), "the SSH agent does not hold the key");
        // A key that needs confirmation, with no way to confirm: refused.
        ASSERT_EQ(agent.run("/usr/bin/ssh-add", {"-q", "-c", sshKey}).status, 0);
        expectRefused(agent.socket(), "the SSH agent refused to sign");
    }
    using namespace std::string_literals;
    for (const auto& [reply, message] : std::vector<std::pair<std::string, std::string>>{
             {"\0\0\0\x05\x0c\0\0\0\x09"s, "malformed reply from the SSH agent (key list)"},
             {"\x7f\0\0\0\x0c"s, "malformed reply from the SSH agent (length"},
             {"\0\0\0\x01\x63"s, "malformed reply from the SSH agent (type)"},
             {"\0\0"s, "the SSH agent closed the connection"},
         }) {
        const FakeAgent fake(dir.path(), reply);
        expectRefused(fake.socket(), message);
        fs::remove(fake.socket());
    }
}

TEST_F(Release, ReadsOnlyEd25519OpenSshKeys) {
    const std::string rsa = dir.write("rsa.pub", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 x\n");
    const Outcome outcome = runSigner({"pubkey", "--ssh-pub", rsa});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("does not hold an ssh-ed25519 key"), std::string::npos)
        << outcome.err;
    const std::string truncated =
        dir.write("short.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA== x\n");
    EXPECT_NE(
        runSigner({"pubkey", "--ssh-pub", truncated}).err.find("is not an ssh-ed25519 public key"),
        std::string::npos);
}

}  // namespace

namespace {

// inspect agrees with manifest-verify on every envelope, and says why.
TEST(Inspect, SaysWhyAndAgreesWithTheVerifier) {
    const fixture::TempDir dir;
    const auto& signer = fixture::testSigner();
    const std::string key = signer.publicKeyText();
    const std::string manifest = fixture::manifestJson();
    const std::string open = manifest.substr(0, manifest.size() - 1);
    const struct {
        std::string what, envelope, expected;
    } cases[] = {
        {"valid, with other keys", signer.envelope(open + R"(,"notes":"a\u001bb","n":[1]})"),
         "verdict: valid\n" + fixture::summaryFor() +
             "other: 'notes' = '\"a\\\\u001bb\"'\nother: 'n' = '[1]'\n"},
        {"forged", fixture::Signer(8).envelope(manifest),
         "verdict: refused\nstage: signature\nreason: bad signature\n"},
        {"naam", signer.envelope(R"({"soort":"pkg-manifest","naam":"TARQ-OS-a_b.pkg"})"),
         "verdict: refused\nstage: naam\nreason: naam breaks its rule\nvalue: "
         "'\"TARQ-OS-a_b.pkg\"'\nrule: between TARQ-OS- and .pkg it may hold only 0-9 A-Z a-z . "
         "+ -, not '_'\n"},
        {"missing volg",
         signer.envelope(R"({"soort":"pkg-manifest","naam":"TARQ-OS-a.pkg","sha256":")" +
                         fixture::ManifestFields().sha256 + R"("})"),
         "verdict: refused\nstage: volg\nreason: volg is not an integer from 1 to 2^63-1\nvalue: "
         "missing\n"},
        {"two full stops", signer.envelope(manifest) + ".x",
         "verdict: refused\nstage: format\nreason: envelope is not two segments joined by one "
         "full stop\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("envelope", c.envelope);
        const Outcome inspected = runSigner({"inspect", key, path});
        const Outcome verified = runVerifier({key, path});
        EXPECT_EQ(inspected.out, c.expected) << c.what;
        EXPECT_EQ(inspected.status, verified.status) << c.what;
        EXPECT_EQ(inspected.err, "") << c.what;
    }
    EXPECT_EQ(runSigner({"inspect", key}).status, 2);
}

}  // namespace
