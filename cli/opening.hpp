// File access for the programs that explain themselves: whole-file reads
// with a limit, new files that never replace an existing one, and atomic,
// durable replacement of a file. Every failure throws Failure with a
// message naming the file, quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cleanup.hpp"
#include "core/file.hpp"

namespace cli {

// Writes all of `text` to standard output.
void print(std::string_view text);

// `what` and the quoted `path`, as messages name a file: "package 'a.pkg'".
std::string named(const char* what, const std::string& path);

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

// Writes all of `content`, going on after partial writes and signals.
void writeWhole(int fd, std::string_view content, const std::string& what);

// Makes the written file durable, then closes it; a failure of either is a
// failed write.
void syncAndClose(mv::Descriptor& fd, const std::string& what);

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

// Writes `content` to a temporary file beside `path`, then renames it over
// `path` and syncs the directory: readers see the old file or the whole new
// one, never a part, and a crash after success cannot lose it.
void replaceFile(const std::string& path, std::string_view content);

// `path` opened as a directory, for work relative to it: once open, what
// it holds is reached through the descriptor, never by its path again.
mv::Descriptor openDirectory(const std::string& path, const char* what);

// A private file (mode 0600) under a fresh random name beginning with
// `prefix` in the open directory `directoryFd` (named `directory` in
// messages), created exclusively, never through a link, with the signals
// blocked until it is registered for removal. Removed again, relative to
// the directory, unless it was renamed into place; the directory must stay
// open as long as this object lives. From before it has a name until the
// rename, the run holds an flock on the file: the mark that it is live, so
// removeStaleTemporaries in another run never takes it. Only this file is
// ever renamed: renameTo refuses when the name no longer leads to it.
class TemporaryFileAt {
public:
    TemporaryFileAt(int directoryFd, const std::string& directory, const char* prefix);
    int fd() const { return fd_.get(); }
    // "'directory/name'", as messages show it.
    const std::string& shownName() const { return shownName_; }
    // "directory/name", for reading the finished file back.
    std::string path() const { return pathIn(directory_, name_); }
    // Gives the file `mode` and makes its content durable.
    void finish(unsigned mode);
    // Renames the finished file over `target` in the same directory, then
    // closes it. The directory itself is not synced here: the caller
    // chooses when.
    void renameTo(const std::string& target);

private:
    // Makes the file, locked, and names it; 0, or the errno of the failure.
    int createLocked(const char* prefix);

    int directoryFd_;
    std::string directory_;
    std::string name_;
    std::string shownName_;
    mv::Descriptor fd_;
    std::optional<PendingFile> pending_;
};

// Removes from the open directory `directoryFd` what killed runs left
// there: TemporaryFileAt's files named `prefix` and 16 hex digits, but only
// regular files of the running user with a single link that no live run
// holds. Best effort: what cannot be examined or removed stays.
void removeStaleTemporaries(int directoryFd, const char* prefix);

// Writes `content` to `name` in the open directory `directoryFd` with
// `mode`: a temporary file, synced, renamed over `name`, then the directory
// synced. Readers see the old file or the whole new one, and once this
// returns a crash cannot lose it.
void replaceFileAt(int directoryFd, const std::string& directory, const std::string& name,
                   std::string_view content, unsigned mode);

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
