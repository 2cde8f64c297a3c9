// Writes that last, for the programs that explain themselves: all of a text
// written, a file and its directory synced, new files that never replace an
// existing one, atomic, durable replacement of a file, and the directories
// written into (opened once, made when missing), with the path helpers their
// messages use. Every failure throws Failure with a message naming the
// file, quoted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/cleanup.hpp"
#include "core/file.hpp"

namespace cli {

// Writes all of `content`, going on after partial writes and signals.
void writeWhole(int fd, std::string_view content, const std::string& what);

// Makes the written file durable, then closes it; a failure of either is a
// failed write.
void syncAndClose(mv::Descriptor& fd, const std::string& what);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);

// The last component of `path`.
std::string baseName(const std::string& path);

// `name` in `directory`, as messages show it: "dir/name", also for a
// directory given as "dir/".
std::string pathIn(const std::string& directory, const std::string& name);

// A new or renamed entry survives a crash only once its directory is synced.
void syncDirectory(int directoryFd, const std::string& directory);
void syncDirectoryOf(const std::string& path);

// Fails early, before any slow work, when `path` exists already; the
// exclusive create in createNewFile stays the real guard.
void requireAbsent(const std::string& path, const char* what);

// Creates `path` anew with `mode`, writes `content` and makes it durable
// (the file and its directory synced); never replaces an existing file or
// follows a link. The result removes the file again unless it is kept, so
// a failure or an interruption leaves nothing behind.
PendingFile createNewFile(const std::string& path, std::string_view content, unsigned mode,
                          const char* what);

// The mode a new public file gets: 0666 less the umask.
mode_t publicFileMode();

// Writes `content` to a temporary file beside `path`, then renames it over
// `path` and syncs the directory: readers see the old file or the whole new
// one, never a part, and a crash after success cannot lose it.
void replaceFile(const std::string& path, std::string_view content);

// `path` opened as a directory, for work relative to it: once open, what
// it holds is reached through the descriptor, never by its path again.
mv::Descriptor openDirectory(const std::string& path, const char* what);

// Directory-relative output: a directory resolved once, by the descriptor
// these return, so that swapping the path for a symlink while the run waits
// (at a passphrase prompt, during hashing) cannot redirect what is written.

// An output directory, open, and whether this run made it: one it made is
// removed again, while it is still empty, unless kept, so a refused run
// leaves no empty directory behind.
struct OutputDirectory {
    mv::Descriptor fd;
    std::optional<PendingFile> made;
    // Something was written into it: it stays.
    void keep() {
        if (made) made->keep();
    }
};

// The output directory `path`, opened once (a symlink given by the caller is
// followed at this moment only). A missing directory is created (mode 0777
// less the umask) when its parent exists; otherwise the message says which
// of the two does not exist.
OutputDirectory openOutputDirectory(const std::string& path);

}  // namespace cli
