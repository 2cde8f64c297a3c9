#include "verify/sandbox.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mv {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
// x32 calls share the architecture value; they carry this bit instead.
constexpr std::uint32_t x32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t x32Bit = 0;  // no such ABI: the test never matches
#else
#error "the sandbox knows x86_64 and aarch64 only; configure with -DMV_SANDBOX=OFF"
#endif

// The low 32 bits of argument `n` (little-endian: the first word).
constexpr std::uint32_t argument(int n) {
    return offsetof(seccomp_data, args) + 8 * static_cast<std::uint32_t>(n);
}

constexpr sock_filter load(std::uint32_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter give(std::uint32_t action) {
    return BPF_STMT(BPF_RET | BPF_K, action);
}

// Where each instruction sits; jumps are relative to the next instruction.
enum : std::uint8_t {
    checkArch = 1,
    firstCall = 4,
    readCall = firstCall,
    writeCall,
    closeCall,
    mmapCall,
    brkCall,
    munmapCall,
    mremapCall,
    exitCall,
    refuseRest,
    readArgument,
    readFd,
    writeArgument,
    writeFd,
    closeArgument,
    closeFd,
    mmapArgument,
    mmapProtection,
    allow,
    refuse,
    programLength
};

constexpr sock_filter jumpIf(std::uint16_t test, std::uint32_t k, std::uint8_t at,
                             std::uint8_t ifTrue, std::uint8_t ifFalse) {
    return BPF_JUMP(BPF_JMP | test | BPF_K, k, static_cast<std::uint8_t>(ifTrue - at - 1),
                    static_cast<std::uint8_t>(ifFalse - at - 1));
}
constexpr sock_filter onCall(long number, std::uint8_t at, std::uint8_t target) {
    return jumpIf(BPF_JEQ, static_cast<std::uint32_t>(number), at, target, at + 1);
}

// The envelope's descriptor is the one value known only at run time; the
// three instructions that compare with it are filled in by confineTo.
constexpr std::array<sock_filter, programLength> allowList = {{
    load(offsetof(seccomp_data, arch)),
    jumpIf(BPF_JEQ, auditArch, checkArch, checkArch + 1, refuse),
    load(offsetof(seccomp_data, nr)),
    jumpIf(BPF_JSET, x32Bit, 3, refuse, firstCall),
    onCall(__NR_read, readCall, readArgument),
    onCall(__NR_write, writeCall, writeArgument),
    onCall(__NR_close, closeCall, closeArgument),
    onCall(__NR_mmap, mmapCall, mmapArgument),
    onCall(__NR_brk, brkCall, allow),
    onCall(__NR_munmap, munmapCall, allow),
    onCall(__NR_mremap, mremapCall, allow),
    onCall(__NR_exit_group, exitCall, allow),
    give(SECCOMP_RET_ERRNO | EPERM),
    load(argument(0)),
    jumpIf(BPF_JEQ, 0, readFd, allow, refuse),  // the envelope's descriptor
    load(argument(0)),
    jumpIf(BPF_JEQ, 1, writeFd, allow, refuse),  // stdout
    load(argument(0)),
    jumpIf(BPF_JEQ, 0, closeFd, allow, refuse),  // the envelope's descriptor
    load(argument(2)),
    jumpIf(BPF_JSET, PROT_EXEC, mmapProtection, refuse, allow),
    give(SECCOMP_RET_ALLOW),
    give(SECCOMP_RET_ERRNO | EPERM),
}};

}  // namespace

bool confineTo(int envelopeFd) {
    if (envelopeFd < 0) return false;
    std::array<sock_filter, programLength> program = allowList;
    program[readFd].k = static_cast<std::uint32_t>(envelopeFd);
    program[closeFd].k = static_cast<std::uint32_t>(envelopeFd);
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // By default a filter also turns on the kernel's speculative-execution
    // mitigations for the process, which cost more than the whole signature
    // check (docs/performance.md). They keep a process's secrets from code
    // it runs itself; the verifier holds no secret and runs no foreign
    // code, so it asks for them to stay off, where the kernel knows how.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) ==
        0) {
        return true;
    }
    return errno == EINVAL && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace mv
