// Who may change a file or directory the programs trust: the one rule for
// the installer's states, locks and cache and the signer's records. A file
// that decides what is installed or signed is trusted only when it belongs
// to this run's user or to root (anyone else could have put it there) and,
// where the caller says so, when no other user can write it (or, for a
// lock or a private directory, open it at all).
#pragma once

#include <sys/stat.h>

#include <string>

namespace cli {

// A mode as chmod takes it: "0644".
std::string modeText(mode_t mode);

// "belongs to user 65534, neither to this run's user (0) nor to root", or
// empty when `file` is this run's user's or root's.
std::string foreignOwner(const struct stat& file);

}  // namespace cli
