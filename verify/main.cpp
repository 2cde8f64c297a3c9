// manifest-verify KEY ENVELOPE
// Exit 0 with the four summary lines on stdout when ENVELOPE carries a valid
// manifest signed by KEY; exit 1, writing nothing anywhere, otherwise.
#include <sodium.h>
#include <unistd.h>

#include <csignal>

#include "core/file.hpp"
#include "core/verify.hpp"
#include "verify/sandbox.hpp"

namespace {

// Runs once the envelope file is open, before its first byte is read.
// Whatever needs other system calls happens here, before the sandbox:
// libsodium reads randomness when it initialises, and a closed stdout must
// give exit status 1, not death by SIGPIPE.
bool confine(int envelopeFd) {
    if (sodium_init() < 0) return false;
    std::signal(SIGPIPE, SIG_IGN);
    return mv::confineTo(envelopeFd);
}

}  // namespace

int main(int argc, char** argv) {
    // The one place where failures of every kind, std::bad_alloc included,
    // become the silent exit status 1.
    try {
        const auto summary = mv::verdict({argv, static_cast<std::size_t>(argc)}, confine);
        if (!summary) return 1;
        // A summary that did not reach the caller is not a success.
        return mv::writeAll(STDOUT_FILENO, *summary) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
