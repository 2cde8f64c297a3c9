/* The static no-op plus a counted amount of the work that start-up is made
 * of, to price it in the same paired rounds as the programs it explains:
 * PAGES first writes to pages of its zero-filled data (one page fault
 * each, the kind a dynamic loader takes writing relocations and a
 * program its heap) and CALLS system calls that do nothing (getppid).
 * Against the plain no-op, (time - no-op time) / PAGES is the price of one
 * page fault on this machine, and likewise for one system call.
 *   noop_plus PAGES CALLS      both at most 256 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { MAX_COUNT = 256, PAGE = 4096 };

static char untouched[MAX_COUNT * PAGE];

int main(int argc, char **argv) {
    const int pages = argc > 1 ? atoi(argv[1]) : 0;
    const int calls = argc > 2 ? atoi(argv[2]) : 0;
    if (pages < 0 || pages > MAX_COUNT || calls < 0 || calls > MAX_COUNT) return 2;
    for (int i = 0; i < pages; ++i) ((volatile char *)untouched)[i * PAGE] = 1;
    for (int i = 0; i < calls; ++i) syscall(SYS_getppid);
    return 0;
}
