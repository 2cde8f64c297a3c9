// Many files written into one open directory in a batch (the envelopes of
// an --out-dir), each through a temporary file: written and synced side by
// side on threads, renamed into place as each is done, the directory synced
// once at the end. Every failure throws Failure with a message naming the
// file, quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One file to write into a directory: its name there and its bytes.
struct NamedContent {
    std::string name;
    std::string_view content;
};

// Writes each of `files` into the open directory `directoryFd` (shown as
// `directory` in messages) with the usual mode for a new file (0666 less the
// umask), replacing what was there: a temporary file, the rename and the
// sync all go through the descriptor, never through a path. Each file's
// bytes are durable before its rename; up to 48 files are written and synced
// side by side on threads while the next are made and those done renamed;
// the directory is synced once at the end (also when a write failed, for
// those already renamed). On a failure the files not yet renamed are left
// as they were.
void replaceFilesInDirectory(int directoryFd, const std::string& directory,
                             const std::vector<NamedContent>& files);

}  // namespace cli
