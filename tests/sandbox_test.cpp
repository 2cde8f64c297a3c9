// The sandbox from inside: in a forked child that has confined itself,
// every call outside the allow-list fails with EPERM, while reading the
// envelope's descriptor, writing stdout and plain memory management work.
#include "verify/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/mman.h>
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

// Confines a child to `envelope` and runs every probe in it; gives what the
// child reported and its exit status.
std::pair<std::string, int> runConfined() {
    int report[2], envelope[2];
    if (::pipe(report) != 0 || ::pipe(envelope) != 0) return {"", -1};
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
        out += probe("open", ::syscall(SYS_open, "/etc/passwd", O_RDONLY));
        out += probe("openat", ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY));
        char* const noArgs[] = {nullptr};
        out += probe("execve", ::syscall(SYS_execve, "/bin/true", noArgs, noArgs));
        out += probe("socket", ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
        out += probe("fork", ::syscall(SYS_fork));
        out += probe("clone", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        out += probe("kill", ::syscall(SYS_kill, ::getppid(), 0));
        out += probe("ptrace", ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0));
        void* page =
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        out += probe("mmap rw", page == MAP_FAILED ? -1 : 0);
        out += probe("mprotect exec", ::syscall(SYS_mprotect, page, 4096, PROT_READ | PROT_EXEC));
        out += probe("mmap exec", ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED
                                      ? -1
                                      : 0);
        out += probe("munmap", ::munmap(page, 4096));
        out += probe("write stdout", ::write(STDOUT_FILENO, out.data(), out.size()));
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(envelope[0]);
    const std::string reported = fixture::drain(report[0]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {reported, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(Sandbox, AllowsOnlyTheEnvelopeStdoutAndMemory) {
    const auto [reported, status] = runConfined();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reported,
              "read envelope=ok\n"
              "read stdin=EPERM\n"
              "write stderr=EPERM\n"
              "open=EPERM\n"
              "openat=EPERM\n"
              "execve=EPERM\n"
              "socket=EPERM\n"
              "fork=EPERM\n"
              "clone=EPERM\n"
              "kill=EPERM\n"
              "ptrace=EPERM\n"
              "mmap rw=ok\n"
              "mprotect exec=EPERM\n"
              "mmap exec=EPERM\n"
              "munmap=ok\n");
}

}  // namespace
