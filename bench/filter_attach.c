/* The kernel's own cost of installing a seccomp filter: in a fresh child
 * each round, the time of the seccomp() call for a filter of N
 * instructions (N-1 loads, then "allow"), with the flag the verifier uses.
 * Separates what any filter costs from what ours adds.
 *   filter_attach N [ROUNDS]    prints the mean in microseconds */
#define _GNU_SOURCE
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double microseconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char **argv) {
    const int length = argc > 1 ? atoi(argv[1]) : 1;
    const int rounds = argc > 2 ? atoi(argv[2]) : 200;
    if (length < 1 || length > 256 || rounds < 1) return 2;
    struct sock_filter program[256];
    for (int i = 0; i < length - 1; ++i) {
        program[i] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0);
    }
    program[length - 1] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const struct sock_fprog filter = {(unsigned short)length, program};
    double total = 0;
    for (int round = 0; round < rounds; ++round) {
        int report[2];
        if (pipe(report) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            const double start = microseconds();
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter);
            const double spent = microseconds() - start;
            if (write(report[1], &spent, sizeof spent) != sizeof spent) _exit(1);
            _exit(0);
        }
        double spent = 0;
        if (read(report[0], &spent, sizeof spent) != sizeof spent) return 1;
        total += spent;
        waitpid(child, NULL, 0);
        close(report[0]);
        close(report[1]);
    }
    printf("%.1f\n", total / rounds);
    return 0;
}
