/* The no-op with the smallest seccomp filter: a statically linked process
 * that sets no-new-privileges, installs a 1-instruction "allow" filter the
 * way the verifier installs its own, and exits. Against the plain no-op in
 * the same paired rounds, it gives the whole-process price of having any
 * filter at all (installing it, running under it, freeing it at exit),
 * which user space cannot lower. */
#define _GNU_SOURCE
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void) {
    struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const struct sock_fprog filter = {1, &allow};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) != 0;
}
