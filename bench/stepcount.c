/* Counts the user-space instructions of a whole process by single-stepping
 * it under ptrace. Unlike callgrind it runs the real binary on the real
 * kernel, so it also counts a process that confines itself with seccomp
 * (valgrind's own system calls are refused there). The CPU traps after
 * each iteration of a REP-prefixed string instruction, so those count per
 * iteration; on the unsandboxed build this count and callgrind's agree
 * within 1%.
 *
 *   stepcount COMMAND [ARG...]     prints the count; stdout goes to /dev/null
 *   stepcount --traps COMMAND [ARG...]
 *       also counts, on x86_64, the instructions that leave user space:
 *       prints "INSTRUCTIONS CPUID SYSCALLS". On a virtual machine every
 *       CPUID is handled by the hypervisor and can cost as much as
 *       thousands of ordinary instructions (docs/performance.md).
 * Exit status: the command's own. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

/* The two bytes at the stopped child's instruction pointer. */
static unsigned next_opcode(pid_t child) {
#if defined(__x86_64__)
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, child, NULL, &regs) != 0) return 0;
    const long word = ptrace(PTRACE_PEEKTEXT, child, (void *)regs.rip, NULL);
    return (unsigned)(word & 0xffff);
#else
    (void)child;
    return 0;
#endif
}

int main(int argc, char **argv) {
    const int traps = argc > 1 && strcmp(argv[1], "--traps") == 0;
    if (traps) ++argv, --argc;
    if (argc < 2) {
        fprintf(stderr, "usage: stepcount [--traps] COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    unsigned long long steps = 0, cpuids = 0, syscalls = 0;
    waitpid(child, &status, 0); /* stopped at the exec */
    while (WIFSTOPPED(status)) {
        const int pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        if (traps) {
            const unsigned opcode = next_opcode(child); /* little-endian: 0F xx */
            cpuids += opcode == 0xa20f;
            syscalls += opcode == 0x050f;
        }
        if (ptrace(PTRACE_SINGLESTEP, child, NULL, (void *)(long)pass) != 0) break;
        waitpid(child, &status, 0);
        ++steps;
    }
    if (traps) {
        printf("%llu %llu %llu\n", steps, cpuids, syscalls);
    } else {
        printf("%llu\n", steps);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
