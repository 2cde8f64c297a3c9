// File access for the verifier: one bounded read of a whole file, and one
// complete write of a text to a file descriptor. Nothing here reports a
// cause; a failure is an absent result or `false`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The whole content of the file at `path` when it is at most `limit` bytes
// long; absent when it cannot be opened or read, or is longer. At most
// `limit` + 1 bytes are ever read, whatever the file is (a device, a pipe, a
// huge or sparse file), so memory stays bounded. No size from `stat` is
// trusted: the bound is enforced on the bytes that actually arrive.
std::optional<std::string> readBounded(const char* path, std::size_t limit);

// Writes all of `text` to `fd`, going on after partial writes and signals;
// false when any write fails.
bool writeAll(int fd, std::string_view text);

}  // namespace mv
