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
// Built with MV_SANDBOX=OFF (platforms without seccomp), confineTo does
// nothing and succeeds.
#pragma once

namespace mv {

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
