// The files of a directory, as a mirror is laid out: what the mirror check
// and the signer's index both walk.
#pragma once

#include <set>
#include <string>

namespace cli {

// The regular files (links followed) in `directory`, by name. Names that
// begin with "." are left out: they are files still being written (the
// signer's and the installer's temporary files) and never a package's name.
// Throws Failure naming the directory when it cannot be listed.
std::set<std::string> regularFilesIn(const std::string& directory);

}  // namespace cli
