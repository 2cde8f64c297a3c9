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
#include <functional>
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
            agent.run(MV_SIGN_BINARY,
                      {"sign", "--ssh-agent", named, "--out-dir", out, "--package", a, "--package",
                       b, "--volg", "3", "--geldig-tot", "4", "--allow-expired"});
        ASSERT_EQ(signing.status, 0) << signing.err;
        EXPECT_EQ(runVerifier({agentKey, out + "/TARQ-OS-a.pkg.envelope"}).out,
                  summary("TARQ-OS-a.pkg", "a"));
        EXPECT_EQ(runVerifier({agentKey, out + "/TARQ-OS-b.pkg.envelope"}).out,
                  summary("TARQ-OS-b.pkg", "b"));
    }
    const std::string payload = dir.write("payload.json", fixture::manifestJson());
    const Outcome payloadSigning = agent.run(
        MV_SIGN_BINARY, {"sign-payload", "--ssh-agent", agentKey, "--allow-expired", payload});
    ASSERT_EQ(payloadSigning.status, 0) << payloadSigning.err;
    EXPECT_EQ(runVerifier({agentKey, dir.write("p.envelope", payloadSigning.out)}).out,
              fixture::summaryFor());
}

// A key file and an agent's key in one run: the key files come first, the
// agents' keys after them, each with an envelope of its own; the ledger is
// the first key's.
TEST_F(AgentSigning, SignsWithAKeyFileAndAnAgentKeyInOneRun) {
    const Agent agent(dir.path());
    const std::string sshKey = Agent::newKey(dir.path(), "publisher");
    ASSERT_EQ(agent.run("/usr/bin/ssh-add", {"-q", sshKey}).status, 0);
    const std::string agentKey =
        runSigner({"pubkey", "--ssh-pub", sshKey + ".pub"}).out.substr(0, 43);
    const std::string a = package("TARQ-OS-a.pkg", "a");
    const Outcome signing = agent.run(
        MV_SIGN_BINARY, {"sign", "--ssh-agent", agentKey, "-s", key, "--out-dir", out, "--package",
                         a, "--volg", "3", "--geldig-tot", "4", "--allow-expired"});
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(runVerifier({publicKey, out + "/TARQ-OS-a.pkg.envelope"}).out,
              summary("TARQ-OS-a.pkg", "a"));
    EXPECT_EQ(runVerifier({agentKey, out + "/TARQ-OS-a.pkg." + agentKey + ".envelope"}).out,
              summary("TARQ-OS-a.pkg", "a"));
    EXPECT_TRUE(fs::exists(key + ".ledger"));
}

// An agent that answers each request (its type and body) with what
// `answer` gives, until the client closes the connection.
class FakeAgent {
public:
    using Answer = std::function<std::string(unsigned char, std::string_view)>;

    FakeAgent(const fs::path& dir, Answer answer, bool once = false)
        : socket_((dir / "fake.sock").string()), answer_(std::move(answer)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        server_ = std::thread([this, once] {
            const int client = ::accept(listener_, nullptr, nullptr);
            for (std::string request; readRequest(client, request);) {
                const std::string reply = answer_(static_cast<unsigned char>(request[0]),
                                                  std::string_view(request).substr(1));
                if (reply.empty() || !::write(client, reply.data(), reply.size()) || once) break;
            }
            ::close(client);
        });
    }
    // Answers the first request with `reply`, whatever it asks, then closes.
    FakeAgent(const fs::path& dir, std::string reply)
        : FakeAgent(
              dir, [reply](unsigned char, std::string_view) { return reply; }, true) {}
    ~FakeAgent() {
        server_.join();
        ::close(listener_);
    }
    const std::string& socket() const { return socket_; }

private:
    static bool readExactly(int fd, char* into, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            const ssize_t now = ::read(fd, into + got, size - got);
            if (now <= 0) return false;
            got += static_cast<std::size_t>(now);
        }
        return true;
    }
    static bool readRequest(int fd, std::string& request) {
        unsigned char length[4];
        if (!readExactly(fd, reinterpret_cast<char*>(length), 4)) return false;
        request.resize(std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                       std::size_t{length[2]} << 8 | length[3]);
        return !request.empty() && readExactly(fd, request.data(), request.size());
    }

    std::string socket_;
    Answer answer_;
    int listener_;
    std::thread server_;
};

// The agent protocol's string: a 32-bit big-endian length, then the bytes.
std::string agentString(std::string_view bytes) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>(bytes.size() >> shift & 0xFF);
    }
    return out + std::string(bytes);
}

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
                                           "--allow-expired",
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

// An agent that holds the key and signs the right bytes with it, but calls
// its signature something other than ssh-ed25519: only the type is wrong,
// and that alone must refuse the signature. The same agent with the right
// type is accepted, so the refusal is the type's.
TEST_F(AgentSigning, RefusesASignatureOfAnotherTypeFromAnAgentThatHoldsTheKey) {
    const fixture::Signer signer(41);
    const std::string keyBlob = agentString("ssh-ed25519") + agentString(signer.publicKeyBytes());
    const auto agentSigningAs = [&](const std::string& signatureType) {
        return [&, signatureType](unsigned char type, std::string_view body) -> std::string {
            std::string reply;
            if (type == 11) {  // the key list: one key
                reply =
                    std::string("\x0c\0\0\0\x01", 5) + agentString(keyBlob) + agentString("fake");
            } else if (type == 13) {  // sign: key blob, data, flags
                const std::string_view data = body.substr(4 + keyBlob.size() + 4);
                reply =
                    "\x0e" + agentString(agentString(signatureType) +
                                         agentString(signer.sign(data.substr(0, data.size() - 4))));
            }
            return reply.empty() ? reply : agentString(reply);
        };
    };
    const std::vector<std::string> args = {"sign",
                                           "--ssh-agent",
                                           signer.publicKeyText(),
                                           "--naam",
                                           "TARQ-OS-a.pkg",
                                           "--sha256",
                                           fixture::ManifestFields().sha256,
                                           "--volg",
                                           "1",
                                           "--geldig-tot",
                                           "+1d",
                                           "--ledger",
                                           (dir.path() / "agent.ledger").string(),
                                           "-o",
                                           out + "/a.envelope"};
    for (const auto& [signatureType, status] :
         std::vector<std::pair<std::string, int>>{{"ssh-rsa", 1}, {"ssh-ed25519", 0}}) {
        const FakeAgent fake(dir.path(), agentSigningAs(signatureType));
        fixture::RunOptions options;
        options.prefix = {"env", "SSH_AUTH_SOCK=" + fake.socket()};
        const Outcome outcome = runSigner(args, options);
        EXPECT_EQ(outcome.status, status) << signatureType << ": " << outcome.err;
        EXPECT_EQ(fs::exists(out + "/a.envelope"), status == 0) << signatureType;
        if (status != 0) {
            EXPECT_NE(outcome.err.find("malformed reply from the SSH agent (signature type)"),
                      std::string::npos)
                << outcome.err;
        }
        fs::remove(fake.socket());
    }
}

}  // namespace
