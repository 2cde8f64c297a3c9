// The verifier against files and paths an attacker or a broken pipeline
// could hand it: every run ends quickly, with bounded memory, exit status 1
// and no output, unless the envelope is genuinely valid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::expectContract;
using fixture::Outcome;
using fixture::runVerifier;

class Hostile : public ::testing::Test {
protected:
    Outcome run(const std::string& path, const fixture::RunOptions& options = {},
                const std::string& key = fixture::testSigner().publicKeyText()) {
        const Outcome outcome = runVerifier({key, path}, options);
        expectContract(outcome);
        return outcome;
    }
    // A huge input must be refused in about the time of a small one, and
    // without reading it into memory. The peak the kernel reports for a
    // spawned child includes the pages it shared with this test process
    // before exec (a few MiB), so the bound is loose; reading the input
    // whole would still cross it a hundred times over.
    void expectQuickAndSmall(const Outcome& outcome) {
        if (fixture::wrapped()) return;  // valgrind is slow and large by design
        EXPECT_LT(outcome.elapsed, 2s);
        if (!fixture::sanitized) {
            EXPECT_LT(outcome.maxRssKiB, 64 * 1024);
        }
    }
    std::string envelopeOf(const std::string& payload) const {
        return fixture::testSigner().envelope(payload);
    }

    const fixture::TempDir dir;
};

TEST_F(Hostile, RefusesADirectory) {
    EXPECT_EQ(run(dir.path().string()).status, 1);
}

TEST_F(Hostile, NeverOpensAFifoWhenTheKeyIsBad) {
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO with no writer blocks: only a run that never opens it
    // ends before the time-out.
    const Outcome outcome = run(fifo, {.timeout = 5s}, "not-a-key");
    EXPECT_EQ(outcome.status, 1);
}

TEST_F(Hostile, RefusesEndlessAndHugeFilesQuickly) {
    const Outcome zero = run("/dev/zero");
    EXPECT_EQ(zero.status, 1);
    expectQuickAndSmall(zero);

    const std::string sparse = dir.write("sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1L << 30), 0);
    const Outcome huge = run(sparse);
    EXPECT_EQ(huge.status, 1);
    expectQuickAndSmall(huge);
}

TEST_F(Hostile, RefusesAnUnreadableFile) {
    const std::string readable = dir.write("readable", envelopeOf(fixture::manifestJson()));
    const std::string unreadable = dir.write("unreadable", envelopeOf(fixture::manifestJson()));
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    // Permissions do not bind root, so as root the run drops to nobody, with
    // a copy of the verifier that nobody can reach wherever the build is.
    fixture::RunOptions options;
    std::string verifier = fixture::verifierPath();
    if (::geteuid() == 0) {
        options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        const auto copy = dir.path() / "manifest-verify";
        std::filesystem::copy_file(verifier, copy);
        verifier = copy.string();
    }
    const auto runAs = [&](const std::string& path) {
        const Outcome outcome =
            fixture::runProgram(verifier, {fixture::testSigner().publicKeyText(), path}, options);
        expectContract(outcome);
        return outcome.status;
    };
    EXPECT_EQ(runAs(readable), 0) << "the same run on a readable file";
    EXPECT_EQ(runAs(unreadable), 1);
}

TEST_F(Hostile, TakesAPathWithSpacesAndALeadingDashAsAPath) {
    dir.write("-my envelope", envelopeOf(fixture::manifestJson()));
    const Outcome outcome = run("-my envelope", {.cwd = dir.path().string()});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, fixture::summaryFor());
    EXPECT_EQ(run("-missing", {.cwd = dir.path().string()}).status, 1);
}

TEST_F(Hostile, SurvivesDeepNestingInAnIgnoredKey) {
    const std::string manifest = fixture::manifestJson();
    const auto nested = [&](std::size_t depth, std::size_t closing) {
        return manifest.substr(0, manifest.size() - 1) + ",\"extra\":" + std::string(depth, '[') +
               std::string(closing, ']') + "}";
    };
    // As deep as the file limit allows.
    std::size_t depth = 1;
    while (envelopeOf(nested(depth + 1, depth + 1)).size() <= 4095) ++depth;
    ASSERT_GT(depth, 1000u);
    EXPECT_EQ(run(dir.write("deep", envelopeOf(nested(depth, depth)))).status, 0);
    EXPECT_EQ(run(dir.write("unclosed", envelopeOf(nested(depth, depth - 1)))).status, 1);
}

TEST_F(Hostile, RefusesNulBytes) {
    using namespace std::string_literals;
    const std::string envelope = envelopeOf(fixture::manifestJson());
    const auto dot = envelope.find('.');
    EXPECT_EQ(run(dir.write("a", envelope.substr(0, dot) + "\0"s + envelope.substr(dot))).status,
              1);
    EXPECT_EQ(run(dir.write("b", "\0"s + envelope)).status, 1);
    EXPECT_EQ(run(dir.write("c", envelope + "\0"s)).status, 1);

    fixture::ManifestFields fields;
    fields.naam = "TARQ-OS-a\0.pkg"s;
    EXPECT_EQ(run(dir.write("d", envelopeOf(fixture::manifestJson(fields)))).status, 1);
    fields.naam = "TARQ-OS-a.pkg\\u0000";
    EXPECT_EQ(run(dir.write("e", envelopeOf(fixture::manifestJson(fields)))).status, 1);
    // A NUL after the object hid whatever followed it from the parser.
    EXPECT_EQ(run(dir.write("g", envelopeOf(fixture::manifestJson() +
                                            "\0{\"naam\":\"TARQ-OS-evil.pkg\"}"s)))
                  .status,
              1);
    // An escaped NUL is valid JSON, and harmless in a key nobody reads.
    const std::string manifest = fixture::manifestJson();
    const std::string ignored = manifest.substr(0, manifest.size() - 1) + R"(,"x":"a\u0000b"})";
    EXPECT_EQ(run(dir.write("f", envelopeOf(ignored))).status, 0);
}

// How a run ended when its stdout was set up by hand.
struct Ending {
    int status = -1;  // the exit status; 128 + n after signal n
    std::string err;
};

// Runs the verifier on `envelope` with stdout on `out` (closed when -1) and
// the file-size limit `fileSizeLimit`, as `ulimit -f` would set it.
Ending runOnto(const std::string& envelope, int out, rlim_t fileSizeLimit = RLIM_INFINITY) {
    int err[2];
    if (::pipe(err) != 0) return {};
    const std::string key = fixture::testSigner().publicKeyText();
    const std::string verifier = fixture::verifierPath();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        if (out < 0) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(out, STDOUT_FILENO);
        }
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(120);
        ::execl(verifier.c_str(), "manifest-verify", key.c_str(), envelope.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    ::close(err[1]);
    Ending ending;
    ending.err = fixture::drain(err[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ending;
}

// A stdout that cannot take the summary ends a valid run in exit status 1
// and silence, never in death by a signal (SIGXFSZ past the file-size
// limit, SIGPIPE on a pipe nobody reads) nor in a status the contract does
// not know.
TEST_F(Hostile, FailsQuietlyWhenStdoutCannotTakeTheSummary) {
    if (fixture::wrapped()) GTEST_SKIP() << "starts the verifier itself, not through the wrapper";
    const std::string envelope = dir.write("envelope", envelopeOf(fixture::manifestJson()));
    const std::string outPath = (dir.path() / "out").string();
    const auto fileOut = [&] {
        return ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    // Both ends of a pipe; the read end stays open unless `broken`.
    const auto pipeOut = [](bool full, bool broken) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        if (full) {
            ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
            const std::string chunk(4096, 'x');
            while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
            }
        }
        if (broken) ::close(ends[0]);
        return ends[1];
    };
    const struct {
        const char* what;
        std::function<int()> open;
        rlim_t fileSizeLimit;
    } cases[] = {
        {"a file past the file-size limit (ulimit -f 0)", fileOut, 0},
        {"a closed stdout", [] { return -1; }, RLIM_INFINITY},
        {"a full pipe that will not wait", [&] { return pipeOut(true, false); }, RLIM_INFINITY},
        {"a pipe nobody reads", [&] { return pipeOut(false, true); }, RLIM_INFINITY},
    };
    {
        const int out = fileOut();
        EXPECT_EQ(runOnto(envelope, out).status, 0) << "the same run on a writable file";
        ::close(out);
        EXPECT_EQ(fixture::slurp(outPath), fixture::summaryFor());
    }
    for (const auto& c : cases) {
        const int out = c.open();
        const Ending ending = runOnto(envelope, out, c.fileSizeLimit);
        if (out >= 0) ::close(out);
        EXPECT_EQ(ending.status, 1) << c.what;
        EXPECT_EQ(ending.err, "") << c.what;
    }
    EXPECT_EQ(fixture::slurp(outPath), "") << "nothing past the file-size limit";
}

// A file system with no room left: the summary cannot be written, and the
// status says so. An output file that already ends inside a page still has
// room for part of the summary: the kernel writes that much, and only the
// status tells the caller the file holds a broken line. Needs a small tmpfs
// of its own, so root.
TEST_F(Hostile, FailsQuietlyOnAFullFileSystem) {
    if (fixture::wrapped()) GTEST_SKIP() << "starts the verifier itself, not through the wrapper";
    const std::string envelope = dir.write("envelope", envelopeOf(fixture::manifestJson()));
    const auto mountPoint = dir.path() / "full";
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    const std::string partial((4096 - 100), 'p');
    std::ofstream(mountPoint / "started", std::ios::binary) << partial;
    {
        std::ofstream fill(mountPoint / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (fill.write(chunk.data(), chunk.size())) fill.flush();
    }
    const auto runInto = [&](const char* name, int flags) {
        const std::string path = (mountPoint / name).string();
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
        EXPECT_GE(out, 0) << name;
        const Ending ending = runOnto(envelope, out);
        ::close(out);
        EXPECT_EQ(ending.status, 1) << name;
        EXPECT_EQ(ending.err, "") << name;
        return fixture::slurp(path);
    };
    // No page left for a new file, so not even part of a line.
    EXPECT_EQ(runInto("out", O_TRUNC), "");
    EXPECT_EQ(runInto("started", O_APPEND), partial + fixture::summaryFor().substr(0, 100));
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}

#ifdef MV_SANDBOX
// The field of /proc/PID/status named `name`, or "" once the process is gone.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":"))
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    return "";
}

TEST_F(Hostile, ReadsTheEnvelopeOnlyOnceSandboxed) {
    if (fixture::wrapped()) GTEST_SKIP() << "the wrapper is not the verifier";
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string key = fixture::testSigner().publicKeyText();
    const std::string verifier = fixture::verifierPath();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl(verifier.c_str(), "manifest-verify", key.c_str(), fifo.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    ::close(out[1]);
    // Opening the writing end waits for the verifier to open its end; it
    // then confines itself and blocks reading.
    std::ofstream writer(fifo, std::ios::binary);
    std::string seccomp;
    for (int tries = 0; tries < 500 && seccomp != "2"; ++tries) {
        seccomp = statusField(child, "Seccomp");
        if (seccomp != "2") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seccomp, "2");
    EXPECT_EQ(statusField(child, "NoNewPrivs"), "1");
    writer << envelopeOf(fixture::manifestJson()) << "\n";
    writer.close();
    const std::string summary = fixture::drain(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(summary, fixture::summaryFor());
}
#if defined(__x86_64__)
// Whether process `pid` is blocked in a system call (the kernel's
// /proc/PID/syscall says "running" while it runs its own code).
bool blockedInASystemCall(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    return static_cast<bool>(syscall >> first) && first != "running";
}

// A confined verifier as an attacker who controls its code would use it:
// system calls injected with ptrace while it waits for its envelope on a
// FIFO, with a secret file the caller left open on descriptor 3. Each call
// is run by the verifier itself, under its own filter.
class Injected {
public:
    explicit Injected(pid_t pid) : pid_(pid) {}
    bool stop() {
        int status = 0;
        if (::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
            ::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status) ||
            ::ptrace(PTRACE_GETREGS, pid_, nullptr, &saved_) != 0) {
            return false;
        }
        // Stopped in the read of the envelope, just past its "syscall"
        // instruction (0f 05), which the injected calls reuse.
        syscallAt_ = saved_.rip - 2;
        errno = 0;
        const long code = ::ptrace(PTRACE_PEEKTEXT, pid_, syscallAt_, nullptr);
        return errno == 0 && (code & 0xffff) == 0x050f;
    }
    // The call's raw result: a value, or minus an errno value.
    long call(long number, std::initializer_list<unsigned long long> args) {
        user_regs_struct regs = saved_;
        regs.rax = regs.orig_rax = static_cast<unsigned long long>(number);
        unsigned long long* const slots[] = {&regs.rdi, &regs.rsi, &regs.rdx,
                                             &regs.r10, &regs.r8,  &regs.r9};
        std::size_t i = 0;
        for (const auto arg : args) *slots[i++] = arg;
        regs.rip = syscallAt_;
        int status = 0;
        if (::ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) != 0 ||
            ::ptrace(PTRACE_SINGLESTEP, pid_, nullptr, nullptr) != 0 ||
            ::waitpid(pid_, &status, 0) != pid_ ||
            ::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) {
            return -ENOSYS;
        }
        return static_cast<long>(regs.rax);
    }

private:
    pid_t pid_;
    user_regs_struct saved_{};
    unsigned long long syscallAt_ = 0;
};

TEST_F(Hostile, MapsNoInheritedFileWhenItsCodeIsTakenOver) {
    if (fixture::wrapped()) GTEST_SKIP() << "the wrapper is not the verifier";
    const std::string secretPath = dir.write("secret", "the secret\n");
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string key = fixture::testSigner().publicKeyText();
    const std::string verifier = fixture::verifierPath();
    const pid_t child = ::fork();
    if (child == 0) {
        const int secret = ::open(secretPath.c_str(), O_RDWR);
        if (secret < 0 || ::dup2(secret, 3) != 3) ::_exit(120);
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(verifier.c_str(), "manifest-verify", key.c_str(), fifo.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    ::close(out[1]);
    std::ofstream writer(fifo, std::ios::binary);  // the verifier now waits to read
    // Confined, and blocked in its read: between the two it is still running
    // its own code, where no system call instruction is at hand.
    for (int tries = 0;
         tries < 500 && !(statusField(child, "Seccomp") == "2" && blockedInASystemCall(child));
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(statusField(child, "Seccomp"), "2");
    ASSERT_TRUE(blockedInASystemCall(child));
    Injected verifierCode(child);
    ASSERT_TRUE(verifierCode.stop());

    const auto mmap = [&](int protection, int flags, int fd) {
        return verifierCode.call(SYS_mmap, {0, 4096, static_cast<unsigned long long>(protection),
                                            static_cast<unsigned long long>(flags),
                                            static_cast<unsigned long long>(fd), 0});
    };
    // The injection works: anonymous memory maps, and stdout takes a write.
    const long anonymous = mmap(PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    EXPECT_GT(anonymous, 0);
    EXPECT_EQ(verifierCode.call(SYS_write, {1, static_cast<unsigned long long>(anonymous), 1}), 1);
    // The secret cannot be mapped, to be written out or written into.
    const struct {
        const char* what;
        int protection, flags;
    } attempts[] = {
        {"private, read", PROT_READ, MAP_PRIVATE},
        {"shared, read", PROT_READ, MAP_SHARED},
        {"shared, read-write", PROT_READ | PROT_WRITE, MAP_SHARED},
    };
    for (const auto& attempt : attempts) {
        const long mapped = mmap(attempt.protection, attempt.flags, 3);
        EXPECT_EQ(mapped, -EPERM) << attempt.what;
        if (mapped > 0)
            verifierCode.call(SYS_write, {1, static_cast<unsigned long long>(mapped), 11});
    }
    EXPECT_EQ(verifierCode.call(SYS_read, {3, static_cast<unsigned long long>(anonymous), 11}),
              -EPERM);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string written = fixture::drain(out[0]);
    ::close(out[0]);
    EXPECT_EQ(written, std::string(1, '\0')) << "only the one byte of the control write";
    EXPECT_EQ(fixture::slurp(secretPath), "the secret\n");
}
#endif
#endif

}  // namespace
