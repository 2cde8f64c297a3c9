// The verifier's sandbox: once the envelope file is open, the process gives
// up every right but reading that file, writing standard output, managing
// its own memory (never executable) and exiting.
//
// A seccomp filter, written out in sandbox.cpp as a constant BPF program
// with the reason for each rule, allows read (only the envelope's
// descriptor), write (only stdout), close (only the envelope's
// descriptor), mmap of anonymous private memory without PROT_EXEC and with
// no descriptor, brk, munmap and exit_group; every other call (mprotect
// and mremap among them), any other architecture and the x32 ABI fail with
// EPERM, so the process still ends with its own exit status. A process
// whose readable memory would be executable (READ_IMPLIES_EXEC) is refused.
// No-new-privileges is set first. Nothing here writes to any stream.
//
// Built with MV_SANDBOX=OFF (processors without a proven filter, and runs
// under valgrind, the sanitizers or an emulator), confineTo does
// nothing and succeeds.
#pragma once

#include <linux/seccomp.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace mv {

// Where a filter finds the low 32 bits of system call argument `n`: the
// kernel hands each argument over as a 64-bit word in the machine's own
// byte order, so they are its first four bytes on a little-endian machine
// and its last four on a big-endian one (s390x).
constexpr std::uint32_t argumentLowWord(int n, std::endian order) {
    return offsetof(seccomp_data, args) + 8 * static_cast<std::uint32_t>(n) +
           (order == std::endian::big ? 4 : 0);
}

#if MV_SANDBOX
// Installs the sandbox for the rest of the process's life; false when the
// kernel refuses it (the caller must then stop: it fails closed).
bool confineTo(int envelopeFd);
#else
inline bool confineTo(int) {
    return true;
}
#endif

}  // namespace mv
