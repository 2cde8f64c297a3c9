// How the signer reports trouble: a Failure carries the one-line message
// shown on stderr (exit status 1); a UsageError is a command line that does
// not parse (exit status 2).
#pragma once

#include <stdexcept>
#include <string>

namespace sign {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "what: reason" with the reason taken from errno.
std::string withErrno(const std::string& what);

}  // namespace sign
