// The release index file as the signer's commands read it from their
// output directory (index, refresh-index; format: cli/release_index.hpp).
// Defined in sign/index.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/release_index.hpp"
#include "core/file.hpp"

namespace sign {

// An index lives one day unless --geldig-tot says otherwise: short enough
// that a mirror serving yesterday's cannot hold consumers back for long.
inline constexpr const char* defaultIndexLifetime = "+1d";

// The index file `naam` in the open directory, opened without following a
// link or waiting (shown as `shown`); absent when there is none. Anything
// but a regular file there is refused.
std::optional<mv::Descriptor> openIndexIn(int directoryFd, const std::string& naam,
                                          const std::string& shown);

// The entries of an index file, checked line by line as it is hashed, and
// its size.
struct IndexFile {
    std::string sha256;
    std::vector<cli::IndexEntry> entries;
    std::int64_t bytes = 0;
};

IndexFile readIndexFile(int fd, const std::string& shown);

// Whether the file `naam` of the open directory is a release index (a
// regular file that begins as one), as index wrote it there.
bool holdsAnIndex(int directoryFd, const std::string& naam, const std::string& shown);

}  // namespace sign
