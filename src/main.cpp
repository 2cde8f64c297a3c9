// manifest-verify KEY ENVELOPE
// Exit 0 with the four summary lines on stdout when ENVELOPE carries a valid
// manifest signed by KEY; exit 1, writing nothing anywhere, otherwise.
#include <unistd.h>

#include <csignal>

#include "file.hpp"
#include "verify.hpp"

int main(int argc, char** argv) {
    // The one place where failures of every kind, std::bad_alloc included,
    // become the silent exit status 1.
    try {
        const auto summary = mv::verdict({argv, static_cast<std::size_t>(argc)});
        if (!summary) return 1;
        // A closed pipe must give exit status 1, not death by signal.
        std::signal(SIGPIPE, SIG_IGN);
        // A summary that did not reach the caller is not a success.
        return mv::writeAll(STDOUT_FILENO, *summary) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
