// The files of a directory, as a mirror is laid out: what the mirror check
// and the signer's index both walk.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace cli {

// The names in the open directory `directoryFd` (shown as `directory`) that
// may be packages or envelopes: regular files and symbolic links to them
// (judged when opened: only a link that stays inside the directory is
// followed, openInDirectory), and every other entry named like a package or
// its envelope (a FIFO, a device or a link to one, a directory, a dangling
// link), so that what stands under such a name is judged and refused when
// opened, never passed over. Names that begin with "." are left out: they
// are files still being written (the signer's and the installer's temporary
// files) and never a package's name. Nothing is opened here, so no entry
// can hold the listing. Throws Failure naming the directory when it cannot
// be listed.
std::set<std::string> entriesIn(int directoryFd, const std::string& directory);

// Whether `name` is a package's name (TARQ-OS-....pkg) or its envelope's.
bool namedLikeAPackage(std::string_view name);

}  // namespace cli
