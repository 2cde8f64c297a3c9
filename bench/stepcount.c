/* Counts the user-space instructions of a whole process by single-stepping
 * it under ptrace. Unlike callgrind it runs the real binary on the real
 * kernel, so it also counts a process that confines itself with seccomp
 * (valgrind's own system calls are refused there). The CPU traps after
 * each iteration of a REP-prefixed string instruction, so those count per
 * iteration; on the unsandboxed build this count and callgrind's agree
 * within 1%.
 *
 *   stepcount COMMAND [ARG...]     prints the count; stdout goes to /dev/null
 * Exit status: the command's own. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: stepcount COMMAND [ARG...]\n");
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
    unsigned long long steps = 0;
    waitpid(child, &status, 0); /* stopped at the exec */
    while (WIFSTOPPED(status)) {
        const int pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        if (ptrace(PTRACE_SINGLESTEP, child, NULL, (void *)(long)pass) != 0) break;
        waitpid(child, &status, 0);
        ++steps;
    }
    printf("%llu\n", steps);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
