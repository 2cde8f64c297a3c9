// The files of a directory, as a mirror is laid out: what the mirror check
// and the signer's index both walk.
#pragma once

#include <set>
#include <string>

namespace cli {

// The names in the open directory `directoryFd` (shown as `directory`) that
// may be packages or envelopes: regular files, and symbolic links to
// regular files (judged when opened: only a link that stays inside the
// directory is followed, openInDirectory). Names that begin with "." are
// left out: they are files still being written (the signer's and the
// installer's temporary files) and never a package's name. Nothing is
// opened here, so no entry can hold the listing. Throws Failure naming the
// directory when it cannot be listed.
std::set<std::string> regularFilesIn(int directoryFd, const std::string& directory);

}  // namespace cli
