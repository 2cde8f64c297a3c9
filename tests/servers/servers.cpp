#include "servers/servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace servers {
namespace {

std::string script() {
    return std::string(MV_SERVERS_DIR) + "/serve.py";
}

// The first line the server writes, within `limit`.
std::string firstLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line;
}

// Whether process `pid` exits (and is reaped) within `limit`.
bool exitsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(10000);
    }
    return true;
}

}  // namespace

void withoutProxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

Server::Server(const std::vector<std::string>& args) {
    withoutProxies();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make pipes for a test server");
    }
    std::vector<std::string> words = {"python3", script()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (spawned != 0) pid_ = -1;
    const std::string line = pid_ > 0 ? firstLine(out[0], std::chrono::seconds(20)) : "";
    ::close(out[0]);
    std::istringstream words_(line);
    for (int port; words_ >> port;) ports_.push_back(port);
    if (ports_.empty()) {
        stop();
        throw std::runtime_error("the test server did not start: serve.py " + args.at(0));
    }
}

Server::~Server() {
    stop();
}

void Server::stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0 && !exitsWithin(pid_, std::chrono::seconds(20))) {
        // It stops its nginx within 10 s of its input's end: past twice
        // that, it is stuck, and a test must not hang on it.
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void makeCertificates(const std::filesystem::path& dir, const std::string& host) {
    const std::string command = "python3 '" + script() + "' ca '" + dir.string() + "'" +
                                (host.empty() ? "" : " '" + host + "'");
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot make the test CA with openssl");
    }
}

Nginx::Nginx(const std::filesystem::path& root, const std::filesystem::path& work,
             const std::filesystem::path& tls)
    : Server(tls.empty() ? std::vector<std::string>{"nginx", root.string(), work.string()}
                         : std::vector<std::string>{"nginx", root.string(), work.string(), "--tls",
                                                    tls.string()}),
      work_(work),
      tls_(!tls.empty()) {}

std::string Nginx::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file `log` once unchanged for 300 ms (at most 10 s).
std::string settled(const std::filesystem::path& log) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen = contentOf(log);
    for (;;) {
        ::usleep(300000);
        std::string now = contentOf(log);
        if (now == seen || std::chrono::steady_clock::now() > deadline) return now;
        seen = std::move(now);
    }
}

}  // namespace

std::string Nginx::accessLog() const {
    return settled(work_ / "access.log");
}

std::string Nginx::accessLogWith(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string now = contentOf(work_ / "access.log");
        if (now.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline) {
            return now;
        }
        ::usleep(20000);
    }
}

CachingProxy::CachingProxy(const std::filesystem::path& root, const std::filesystem::path& work)
    : Server({"fleet", root.string(), work.string()}), work_(work) {}

std::string CachingProxy::originLog() const {
    return settled(work_ / "origin" / "access.log");
}

std::string Nginx::connectionsLog() const {
    accessLog();  // each request's lines are written together
    return contentOf(work_ / "connections.log");
}

Misbehaving::Misbehaving(const std::filesystem::path& root, const std::string& rules)
    : Server([&] {
          const auto path = root.parent_path() / "rules.json";
          std::ofstream(path) << rules;
          return std::vector<std::string>{"misbehave", root.string(), path.string()};
      }()) {}

}  // namespace servers
