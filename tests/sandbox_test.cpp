// The sandbox from inside: in a forked child that has confined itself,
// every call outside the allow-list fails with EPERM, while reading the
// envelope's descriptor, writing stdout and plain memory management work.
// The child also holds a secret file open read-write, as a careless caller
// could hand one down: once confined, no mapping of it may be made, private
// or shared, readable or writable.
#include "verify/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace {

// One line per probe, written by the confined child to its stdout.
std::string probe(const char* name, long result) {
    return std::string(name) + "=" +
           (result >= 0      ? "ok"
            : errno == EPERM ? "EPERM"
                             : std::to_string(errno)) +
           "\n";
}

long mapped(void* address) {
    return address == MAP_FAILED ? -1 : 0;
}

// Confines a child to `envelope` and runs every probe in it; gives what the
// child reported and its exit status.
std::pair<std::string, int> runConfined() {
    int report[2], envelope[2];
    if (::pipe(report) != 0 || ::pipe(envelope) != 0) return {"", -1};
    char secretPath[] = "/tmp/mv-sandbox-secret-XXXXXX";
    const int secret = ::mkstemp(secretPath);
    if (secret < 0 || ::write(secret, "secret\n", 7) != 7) return {"", -1};
    ::unlink(secretPath);
    if (::write(envelope[1], "abc", 3) != 3) return {"", -1};
    ::close(envelope[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(report[1], STDOUT_FILENO);
        if (!mv::confineTo(envelope[0])) ::_exit(3);
        std::string out;
        char buffer[3];
        out += probe("read envelope", ::read(envelope[0], buffer, sizeof buffer));
        out += probe("read stdin", ::read(STDIN_FILENO, buffer, 1));
        out += probe("write stderr", ::write(STDERR_FILENO, "x", 1));
        // Newer architectures (aarch64) have only openat and clone.
#ifdef SYS_open
        out += probe("open", ::syscall(SYS_open, "/etc/passwd", O_RDONLY));
#endif
        out += probe("openat", ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY));
        char* const noArgs[] = {nullptr};
        out += probe("execve", ::syscall(SYS_execve, "/bin/true", noArgs, noArgs));
        out += probe("socket", ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
#ifdef SYS_fork
        out += probe("fork", ::syscall(SYS_fork));
#endif
        out += probe("clone", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        out += probe("kill", ::syscall(SYS_kill, ::getppid(), 0));
        out += probe("ptrace", ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0));
        void* page =
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        out += probe("mmap rw", mapped(page));
        out += probe("mprotect exec", ::syscall(SYS_mprotect, page, 4096, PROT_READ | PROT_EXEC));
        out += probe("mmap exec", mapped(::mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)));
        out += probe("mremap", mapped(::mremap(page, 4096, 8192, MREMAP_MAYMOVE)));
        out += probe("munmap", ::munmap(page, 4096));
        const auto map = [&](int protection, int flags, int fd) {
            return mapped(::mmap(nullptr, 4096, protection, flags, fd, 0));
        };
        constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
        out += probe("mmap file private", map(PROT_READ, MAP_PRIVATE, secret));
        out += probe("mmap file shared", map(PROT_READ, MAP_SHARED, secret));
        out += probe("mmap file shared rw", map(PROT_READ | PROT_WRITE, MAP_SHARED, secret));
        out += probe("mmap file validated", map(PROT_READ, MAP_SHARED_VALIDATE, secret));
        out += probe("mmap anonymous shared", map(PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1));
        out += probe("mmap anonymous naming a file", map(PROT_READ, anonymous, secret));
        out += probe("mmap anonymous large",
                     mapped(::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, anonymous, -1, 0)));
        out += probe("write stdout", ::write(STDOUT_FILENO, out.data(), out.size()));
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(envelope[0]);
    ::close(secret);
    const std::string reported = fixture::drain(report[0]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {reported, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(Sandbox, AllowsOnlyTheEnvelopeStdoutAndMemory) {
    const auto [reported, status] = runConfined();
    EXPECT_EQ(status, 0);
#ifdef SYS_open
    const std::string openLine = "open=EPERM\n";
#else
    const std::string openLine;
#endif
#ifdef SYS_fork
    const std::string forkLine = "fork=EPERM\n";
#else
    const std::string forkLine;
#endif
    EXPECT_EQ(reported,
              "read envelope=ok\n"
              "read stdin=EPERM\n"
              "write stderr=EPERM\n" +
                  openLine +
                  "openat=EPERM\n"
                  "execve=EPERM\n"
                  "socket=EPERM\n" +
                  forkLine +
                  "clone=EPERM\n"
                  "kill=EPERM\n"
                  "ptrace=EPERM\n"
                  "mmap rw=ok\n"
                  "mprotect exec=EPERM\n"
                  "mmap exec=EPERM\n"
                  "mremap=EPERM\n"
                  "munmap=ok\n"
                  "mmap file private=EPERM\n"
                  "mmap file shared=EPERM\n"
                  "mmap file shared rw=EPERM\n"
                  "mmap file validated=EPERM\n"
                  "mmap anonymous shared=EPERM\n"
                  "mmap anonymous naming a file=EPERM\n"
                  "mmap anonymous large=ok\n");
}

// A parent can hand down the READ_IMPLIES_EXEC personality (setarch -X),
// under which the kernel makes readable memory executable: the memory
// rules would mean nothing, so the sandbox refuses to start.
TEST(Sandbox, RefusesAProcessWhoseReadsImplyExecution) {
    int envelope[2];
    ASSERT_EQ(::pipe(envelope), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::personality(READ_IMPLIES_EXEC) == -1) ::_exit(2);
        ::_exit(mv::confineTo(envelope[0]) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    ::close(envelope[0]);
    ::close(envelope[1]);
}

}  // namespace
