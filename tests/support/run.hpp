// Runs the built verifier as a real process and checks its contract: exit
// status 0 or 1, nothing on stderr, nothing on stdout on 1, and exactly
// four summary lines on 0.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

// Where stdout of the run goes.
enum class Stdout { file, pipe, closed };

struct Outcome {
    int status = -1;  // the exit status; 128 + n after signal n; -1 on time-out
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{};
    long maxRssKiB = 0;  // peak resident memory of the process
};

struct RunOptions {
    Stdout out = Stdout::file;
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    std::vector<std::string> prefix{};  // a command to run the verifier through
    std::string cwd{};                  // the working directory, when not ours
};

// Runs `program` with `args`. When MV_TEST_WRAPPER is set in the
// environment (for example "valgrind --error-exitcode=99 -q"), the run goes
// through that command.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options = {});

// The built manifest-verify, and runs of it and of manifest-sign.
std::string verifierPath();
Outcome runVerifier(const std::vector<std::string>& args, const RunOptions& options = {});
Outcome runSigner(const std::vector<std::string>& args, const RunOptions& options = {});

// A run measured by a small parent that writes the peak resident memory of
// the program (KiB) to `peakFile`: one forked from the test process would be
// charged with the test's own pages.
inline RunOptions peakMeasured(const std::string& peakFile) {
    RunOptions options;
    options.prefix = {"python3", "-c",
                      "import resource, subprocess, sys\n"
                      "status = subprocess.call(sys.argv[2:])\n"
                      "usage = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                      "open(sys.argv[1], 'w').write(str(usage.ru_maxrss))\n"
                      "sys.exit(status)\n",
                      peakFile};
    return options;
}

// The words that run a test build of a program (support/test_clock.cpp)
// with its clock the number in the file `clockFile`.
inline std::vector<std::string> withClock(const std::filesystem::path& clockFile) {
    return {"env", "MV_TEST_CLOCK=" + clockFile.string()};
}

// Whether runs go through MV_TEST_WRAPPER (slower, and more memory).
bool wrapped();

// Whether the programs under test are sanitizer builds: their runtimes take
// more memory and insist on being loaded before any preloaded library.
#ifdef MV_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

#ifdef MV_SHIM_LIBRARY
// The command prefix that preloads the system-call shim
// (tests/support/syscall_shim.c) with `settings` in the environment.
inline std::vector<std::string> shimmed(const std::vector<std::string>& settings) {
    std::vector<std::string> prefix = {"env", std::string("LD_PRELOAD=") + MV_SHIM_LIBRARY};
    // The sanitizer runtime insists on being loaded first; the shim changes
    // nothing it relies on.
    if (sanitized) prefix.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    prefix.insert(prefix.end(), settings.begin(), settings.end());
    return prefix;
}
#endif

// Everything readable from `fd` until its end.
std::string drain(int fd);

// Adds a test failure for every broken invariant of the contract.
void expectContract(const Outcome& run);

// The whole content of a file.
std::string slurp(const std::filesystem::path& path);

// A fresh directory, removed with everything in it at the end of its life.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to the file `name` in this directory; gives its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

}  // namespace fixture
