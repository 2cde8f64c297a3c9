// manifest-sign through a real ssh-agent, with every way the agent can
// fail, and the OpenSSH public keys it reads.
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
#include "support/out_dir_test.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::runVerifier;
using fixture::slurp;

class AgentSigning : public fixture::OutDirTest {};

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

TEST_F(AgentSigning, SignsThroughARealSshAgent) {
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

TEST_F(AgentSigning, ReportsEveryAgentFailureInOneLineAndWritesNothing) {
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

TEST_F(AgentSigning, ReadsOnlyEd25519OpenSshKeys) {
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
