#include "verify/sandbox.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/personality.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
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
// CMake builds the sandbox only for the processors listed in
// MV_SANDBOX_PROCESSORS, whose filters have run on a real kernel.
#error "no seccomp filter has been proven on this architecture; configure with -DMV_SANDBOX=OFF"
#endif

// Where the kernel keeps the low 32 bits of system-call argument `n` in
// the data a filter sees, for this machine's byte order (sandbox.hpp).
// Every argument test below reads through this one helper. The low word is
// the whole story for every argument tested here: descriptors are 32-bit
// in the kernel, and every PROT_ and MAP_ bit lives in the low word.
constexpr std::uint32_t argument(int n) {
    return argumentLowWord(n, std::endian::native);
}

constexpr sock_filter load(std::uint32_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter keepBits(std::uint32_t mask) {
    return BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask);
}
constexpr sock_filter give(std::uint32_t action) {
    return BPF_STMT(BPF_RET | BPF_K, action);
}

// Where each instruction sits; jumps are relative to the next instruction.
enum : std::uint8_t {
    checkArch = 1,
    checkX32 = 3,
    firstCall,
    readCall = firstCall,
    writeCall,
    closeCall,
    mmapCall,
    brkCall,
    munmapCall,
    exitCall,
    refuseRest,
    readArgument,
    readFd,
    writeArgument,
    writeFd,
    closeArgument,
    closeFd,
    mmapProtectionArgument,
    mmapNotExecutable,
    mmapFlagsArgument,
    mmapAnonymous,
    mmapTypeBits,
    mmapPrivate,
    mmapFdArgument,
    mmapNoFile,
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

// The file descriptor -1 as the kernel sees its low word.
constexpr std::uint32_t noFile = 0xffffffff;

// The allow-list, rule by rule. Whatever is not allowed gets EPERM rather
// than death, so a refused call is an ordinary failure and the run still
// ends in its own exit status with nothing written.
//
// - Architecture: only the one this binary was built for, and never the
//   x32 calls that share its architecture value: call numbers mean
//   something else there, and every rule below is about numbers.
// - read: the envelope's descriptor only (standard input and any other
//   descriptor the caller left open are refused). The buffer and length
//   are the verifier's own business.
// - write: standard output only, the summary. Standard error never: the
//   verifier says nothing on failure.
// - close: the envelope's descriptor only, once it has been read.
// - mmap: anonymous, private memory that is not executable, for the
//   allocator's large blocks. PROT_EXEC is refused, so no new code can
//   appear. MAP_ANONYMOUS must be set: without it the kernel maps the
//   descriptor, which would read any file the caller left open (and with
//   MAP_SHARED write into it). The mapping type must be MAP_PRIVATE, so
//   MAP_SHARED and MAP_SHARED_VALIDATE are out. The flags are what makes
//   the rule sound: with MAP_ANONYMOUS the kernel never looks at the
//   descriptor, so no descriptor test could add safety, and one without
//   the flags would be worthless (any open file could be mapped under its
//   own number). The descriptor must still be -1, as the C library passes
//   it, so that the rule reads as it is meant, no file at all, rather than
//   leaning on the kernel to ignore a number. Any address, length and
//   other flag is allowed: MAP_FIXED can only replace the process's own
//   memory with fresh, non-executable pages, which munmap could take away
//   anyway.
// - brk: any argument. It only moves the end of the heap, whose pages are
//   anonymous, private and not executable (confineTo refuses a process
//   whose reads imply execution), and the kernel never lets it overlap
//   another mapping.
// - munmap: any argument. Taking memory away can only crash the process.
// - exit_group: any status; it is how the process ends.
//
// Left out on purpose: mprotect (the one way to make existing memory
// executable), and mremap. mremap cannot change protection, but it can
// grow or move any mapping, the program's own code included, and a grown
// code mapping makes more of the program file executable; the verifier
// never needs it (its allocations stay far below the size at which the C
// library's realloc would use it, and that realloc copies when mremap
// fails).
//
// The envelope's descriptor is the one value known only at run time; the
// two instructions that compare with it are filled in by confineTo.
constexpr std::array<sock_filter, programLength> allowList = {{
    load(offsetof(seccomp_data, arch)),
    jumpIf(BPF_JEQ, auditArch, checkArch, checkArch + 1, refuse),
    load(offsetof(seccomp_data, nr)),
    jumpIf(BPF_JSET, x32Bit, checkX32, refuse, firstCall),
    onCall(__NR_read, readCall, readArgument),
    onCall(__NR_write, writeCall, writeArgument),
    onCall(__NR_close, closeCall, closeArgument),
    onCall(__NR_mmap, mmapCall, mmapProtectionArgument),
    onCall(__NR_brk, brkCall, allow),
    onCall(__NR_munmap, munmapCall, allow),
    onCall(__NR_exit_group, exitCall, allow),
    give(SECCOMP_RET_ERRNO | EPERM),
    load(argument(0)),
    jumpIf(BPF_JEQ, 0, readFd, allow, refuse),  // the envelope's descriptor
    load(argument(0)),
    jumpIf(BPF_JEQ, STDOUT_FILENO, writeFd, allow, refuse),
    load(argument(0)),
    jumpIf(BPF_JEQ, 0, closeFd, allow, refuse),  // the envelope's descriptor
    load(argument(2)),
    jumpIf(BPF_JSET, PROT_EXEC, mmapNotExecutable, refuse, mmapFlagsArgument),
    load(argument(3)),
    jumpIf(BPF_JSET, MAP_ANONYMOUS, mmapAnonymous, mmapTypeBits, refuse),
    keepBits(MAP_TYPE),
    jumpIf(BPF_JEQ, MAP_PRIVATE, mmapPrivate, mmapFdArgument, refuse),
    load(argument(4)),
    jumpIf(BPF_JEQ, noFile, mmapNoFile, allow, refuse),
    give(SECCOMP_RET_ALLOW),
    give(SECCOMP_RET_ERRNO | EPERM),
}};

// Under the READ_IMPLIES_EXEC personality the kernel makes every readable
// mapping executable, the heap's included, and the PROT_EXEC rule would
// mean nothing. A parent can hand it down (setarch -X) where execve keeps
// it, as on aarch64; x86_64 clears it at execve.
bool readsImplyExecution() {
    const long persona = syscall(SYS_personality, 0xffffffffUL);
    return persona == -1 || (persona & READ_IMPLIES_EXEC) != 0;
}

}  // namespace

bool confineTo(int envelopeFd) {
    if (envelopeFd < 0) return false;
    if (readsImplyExecution()) return false;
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
