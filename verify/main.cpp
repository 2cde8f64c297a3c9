// manifest-verify KEY ENVELOPE
// Exit 0 with the four summary lines on stdout when ENVELOPE carries a valid
// manifest signed by KEY; exit 1, writing nothing anywhere, otherwise.
#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <string_view>

#include "core/verify.hpp"
#include "verify/sandbox.hpp"

namespace {

// Runs once the envelope file is open, before its first byte is read.
// Whatever needs other system calls happens here, before the sandbox:
// libsodium reads randomness when it initialises, and a stdout that cannot
// take the summary must give exit status 1, not death by a signal: SIGPIPE
// for a closed pipe, SIGXFSZ for a file past the caller's file-size limit.
bool confine(int envelopeFd) {
    if (sodium_init() < 0) return false;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return mv::confineTo(envelopeFd);
}

// The summary in one write of the whole text, so that a pipe (which takes
// up to 4096 bytes at once) gets all of it or nothing. A regular file on a
// full disk may still take a part; the kernel decides, the status says 1,
// and callers must read the status.
bool publish(std::string_view summary) {
    return ::write(STDOUT_FILENO, summary.data(), summary.size()) ==
           static_cast<ssize_t>(summary.size());
}

}  // namespace

int main(int argc, char** argv) {
    // The one place where failures of every kind, std::bad_alloc included,
    // become the silent exit status 1.
    try {
        const auto summary = mv::verdict({argv, static_cast<std::size_t>(argc)}, confine);
        if (!summary) return 1;
        // A summary that did not reach the caller whole is not a success.
        return publish(*summary) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
