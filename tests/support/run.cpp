#include "run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace fixture {
namespace {

std::vector<std::string> wrapperWords() {
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("MV_TEST_WRAPPER")) {
        std::istringstream in(wrapper);
        for (std::string word; in >> word;) words.push_back(word);
    }
    return words;
}

// The exit status (-1 after a time-out) and the peak resident memory.
std::pair<int, long> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            return {-1, usage.ru_maxrss};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status)) return {WEXITSTATUS(status), usage.ru_maxrss};
    return {128 + WTERMSIG(status), usage.ru_maxrss};
}

}  // namespace

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wrapped() {
    return !wrapperWords().empty();
}

std::string verifierPath() {
    return std::filesystem::absolute(MV_VERIFY_BINARY).string();
}

Outcome runVerifier(const std::vector<std::string>& args, const RunOptions& options) {
    return runProgram(verifierPath(), args, options);
}

Outcome runSigner(const std::vector<std::string>& args, const RunOptions& options) {
    return runProgram(MV_SIGN_BINARY, args, options);
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
    const Stdout out = options.out;
    const TempDir scratch;
    const auto outPath = scratch.path() / "stdout";
    const auto errPath = scratch.path() / "stderr";

    std::vector<std::string> words = options.prefix;
    const auto wrapper = wrapperWords();
    words.insert(words.end(), wrapper.begin(), wrapper.end());
    words.push_back(std::filesystem::absolute(program).string());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (out == Stdout::pipe && ::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    switch (out) {
        case Stdout::file:
            posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Stdout::pipe:
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
            posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
            posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
            break;
        case Stdout::closed: posix_spawn_file_actions_addclose(&actions, 1); break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + words.front());

    Outcome run;
    if (out == Stdout::pipe) {
        ::close(pipeEnds[1]);
        run.out = drain(pipeEnds[0]);
        ::close(pipeEnds[0]);
    }
    std::tie(run.status, run.maxRssKiB) = waitFor(pid, options.timeout);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (out == Stdout::file) run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

void expectContract(const Outcome& run) {
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "exit status " << run.status;
    EXPECT_EQ(run.err, "") << "stderr must stay empty";
    if (run.status == 1) {
        EXPECT_EQ(run.out, "") << "a rejection prints nothing";
    }
    if (run.status == 0) {
        static const std::regex summary(
            "naam=[^\n]*\nsha256=[0-9a-f]{64}\nvolg=[1-9][0-9]*\ngeldig_tot=[1-9][0-9]*\n");
        EXPECT_TRUE(std::regex_match(run.out, summary)) << "not a summary: " << run.out;
    }
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
}

namespace {

// Every test gets a configuration directory of its own for the programs it
// runs (XDG_CONFIG_HOME): the signer keeps agents' ledgers and its record
// of each key's series there, never in the home directory of whoever runs
// the tests, and no test sees what another recorded.
class ConfigHomePerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        home_ = std::make_unique<TempDir>();
        ::setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { home_.reset(); }

    std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] const bool configHomePerTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ConfigHomePerTest);
    return true;
}();

}  // namespace

}  // namespace fixture
