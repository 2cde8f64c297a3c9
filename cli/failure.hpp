// How the programs that explain themselves (the signer, the installer)
// report trouble: a Failure carries the one-line message
// shown on stderr (exit status 1); a UsageError is a command line that does
// not parse (exit status 2).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "what: reason" with the reason taken from errno.
std::string withErrno(const std::string& what);

// `text` between single quotes, safe to show on a terminal: control
// characters, quotes, backslashes and bytes that are not UTF-8 are written
// as escapes (\n, \t, \', \\, \xHH), so a value taken from a file or an
// argument can never send escape sequences to the terminal.
std::string quote(std::string_view text);

}  // namespace cli
