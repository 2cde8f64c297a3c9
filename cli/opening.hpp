// Opening and reading a file the run does not trust, for the programs that
// explain themselves: what an input may be (a regular file, not on a kernel
// file system, opened without blocking), a link inside a directory followed
// only while it stays inside (openat2's RESOLVE_BENEATH, or the same rule by
// hand where openat2 is missing), reads with a limit, and whether a file
// holds an envelope. Every failure throws Failure with a message naming the
// file, quoted.
#pragma once

#include <cstddef>
#include <string>

#include "core/file.hpp"

namespace cli {

// What an input may be. Only a regular file is ever read unless the caller
// names a stream it chose itself (a passphrase or a package piped in by the
// publisher's own build): then a FIFO is taken too, and waited for.
enum class InputKind { regularFile, regularFileOrPipe };

// `path` opened read-only for reading as `what`, links followed (a path on
// the command line is the caller's choice). The open never blocks (a FIFO
// or a device put in place of a file cannot hold the run) and the open
// descriptor is checked before a byte is read: anything but `kind` is
// refused, and so is any file on a file system of the kernel's own (/proc,
// /sys and the like), whose files may block or never end.
mv::Descriptor openForReading(const std::string& path, const char* what,
                              InputKind kind = InputKind::regularFile);

// The regular file `name` in the open directory `directoryFd` (shown as
// `directory`), opened as openForReading does; a symbolic link is followed
// only while it stays inside the directory, so an entry cannot lead the run
// to a file elsewhere (another user's, a device, /proc). The kernel keeps
// the link inside (openat2, RESOLVE_BENEATH); where openat2 is missing or
// filtered (ENOSYS, EPERM), the same rule is kept by hand, part by part: no
// absolute target, no ".." above the directory, at most 40 links.
mv::Descriptor openInDirectory(int directoryFd, const std::string& directory,
                               const std::string& name, const char* what);

// The regular file at `path`, opened as openInDirectory opens it in the
// directory that holds it: the path's directories are the caller's choice,
// but a link in the last place is followed only while it stays inside that
// directory. For what a mirror delivers: an entry linked to another user's
// file (/etc/shadow) is refused before a byte of it is read, hashed or
// copied.
mv::Descriptor openInItsDirectory(const std::string& path, const char* what);

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t readSome(int fd, char* into, std::size_t size, const std::string& what);

// The whole file, refused when longer than `limit` bytes.
std::string readFile(const std::string& path, std::size_t limit, const char* what);

// The rest of the open file `fd` (named `name` in messages), refused when
// longer than `limit` bytes.
std::string readWhole(int fd, std::size_t limit, const std::string& name);

// Whether the open file is an envelope: at most 4095 bytes of envelope text.
bool holdsAnEnvelope(int fd);

// Two arguments given the wrong way round are named as such, before either
// is used: when `envelope` (the argument where the envelope belongs) is not
// an envelope but `other` is, throws UsageError saying so, with `order`
// ("manifest-sign inspect KEY ENVELOPE") as the way to give them. Only
// regular files are looked at, opened without waiting.
void requireEnvelopeInItsPlace(const std::string& envelope, const std::string& other,
                               const std::string& order);

}  // namespace cli
