// Temporary files in an open directory, for writes that replace a file
// whole: each created locked (unnamed first where the file system allows,
// then linked under a random name), renamed into place only while its name
// still leads to it, and the sweep of those that killed runs left behind.
// Every failure throws Failure with a message naming the file, quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/cleanup.hpp"
#include "cli/durable.hpp"
#include "core/file.hpp"

namespace cli {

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
    // The two halves of finish, for a caller that makes many files durable
    // together: the mode, then startSync (the writes sent to the disk, not
    // waited for) on every file before sync (waits until they are durable)
    // on the first.
    void setMode(unsigned mode);
    void startSync();
    void sync();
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

// removeStaleTemporaries, once per directory and prefix for the life of the
// process: a run that installs many files into one directory lists it once,
// not once per file. What a run killed after that sweep leaves is the next
// run's to remove.
void removeStaleTemporariesOnce(int directoryFd, const char* prefix);

// Writes `content` to `name` in the open directory `directoryFd` with
// `mode`: a temporary file, synced, renamed over `name`, then the directory
// synced. Readers see the old file or the whole new one, and once this
// returns a crash cannot lose it.
void replaceFileAt(int directoryFd, const std::string& directory, const std::string& name,
                   std::string_view content, unsigned mode);

}  // namespace cli
