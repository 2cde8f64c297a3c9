#include "cli/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <tuple>
#include <utility>

#include "cli/failure.hpp"

namespace cli {
namespace {

// `prefix` and 16 lowercase hex digits nobody can predict.
std::string randomName(const char* prefix) {
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    return prefix + std::string(hex);
}

// Whether `name` in the open directory is the very file open as `fd`.
bool namesFile(int directoryFd, const std::string& name, int fd) {
    struct stat named, opened;
    return ::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// Gives the unnamed file `fd` (made with O_TMPFILE) the name `name` in the
// open directory; false with errno set when it cannot (EEXIST: the name is
// taken).
bool linkUnnamed(int fd, int directoryFd, const std::string& name) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, directoryFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    // No /proc: linking the descriptor itself needs CAP_DAC_READ_SEARCH.
    return ::linkat(fd, "", directoryFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

constexpr int attemptsAtAName = 16;

}  // namespace

// The file is made unnamed (O_TMPFILE), locked, and only then named, so no
// other run's clean-up ever sees it without the lock that marks it live.
// A name nobody can predict, taken exclusively: another user's link or file
// planted in the directory is never written through.
int TemporaryFileAt::createLocked(const char* prefix) {
    mv::Descriptor unnamed(::openat(directoryFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.valid()) {
        if (::flock(unnamed.get(), LOCK_EX | LOCK_NB) != 0) return errno;
        for (int attempt = 0; attempt < attemptsAtAName; ++attempt) {
            name_ = randomName(prefix);
            if (linkUnnamed(unnamed.get(), directoryFd_, name_)) {
                fd_ = std::move(unnamed);
                return 0;
            }
            if (errno != EEXIST) break;  // cannot be named here: made named instead
        }
    }
    // A file system without O_TMPFILE: the file is seen before it is locked,
    // so another run's clean-up may take it in between. Once locked, it is
    // kept only while its name still leads to it; else the name may be
    // anyone's by now, and is left to them.
    for (int attempt = 0; attempt < attemptsAtAName; ++attempt) {
        name_ = randomName(prefix);
        mv::Descriptor named(::openat(directoryFd_, name_.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!named.valid()) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (::flock(named.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return errno;
            continue;  // another run's clean-up holds it, and removes it
        }
        if (namesFile(directoryFd_, name_, named.get())) {
            fd_ = std::move(named);
            return 0;
        }
    }
    return EEXIST;
}

TemporaryFileAt::TemporaryFileAt(int directoryFd, const std::string& directory, const char* prefix)
    : directoryFd_(directoryFd), directory_(directory) {
    int error = 0;
    {
        // Blocked until the file is registered: a signal caught right after
        // it is named still removes it.
        const SignalsBlocked blocked;
        error = createLocked(prefix);
        if (fd_.valid()) pending_.emplace(directoryFd, name_);
    }
    shownName_ = quote(pathIn(directory, name_));
    if (!fd_.valid()) {
        errno = error;
        throw Failure(
            withErrno("cannot create a temporary file in the directory " + quote(directory)));
    }
}

void TemporaryFileAt::finish(unsigned mode) {
    setMode(mode);
    sync();
}

void TemporaryFileAt::setMode(unsigned mode) {
    if (::fchmod(fd_.get(), mode) != 0) {
        throw Failure(withErrno("cannot set the mode of " + shownName_));
    }
}

void TemporaryFileAt::startSync() {
    // Only a head start for sync(), which is the guarantee: a file system
    // that cannot start its writes early loses nothing but the overlap.
    ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TemporaryFileAt::sync() {
    if (::fsync(fd_.get()) != 0) throw Failure(withErrno("cannot write " + shownName_));
}

void TemporaryFileAt::renameTo(const std::string& target) {
    // Only this run's own file is ever renamed into place. Held under the
    // lock, its name is taken by no clean-up, and in a directory with the
    // sticky bit no other user may remove or replace it; the check catches
    // whoever else could (root, the directory's owner, this same user).
    if (!namesFile(directoryFd_, name_, fd_.get())) {
        pending_->keep();  // whatever is under the name now is not this run's
        throw Failure(shownName_ + " is no longer the file this run wrote (another process " +
                      "removed or replaced it); nothing was renamed to " + quote(target));
    }
    if (::renameat(directoryFd_, name_.c_str(), directoryFd_, target.c_str()) != 0) {
        throw Failure(withErrno("cannot rename " + shownName_ + " to " + quote(target)));
    }
    pending_->keep();  // the name is gone: nothing is left to remove under it
    // Synced already; closing ends the lock that marked the file as live.
    fd_.close();
}

namespace {

// Whether `name` is `prefix` followed by the 16 lowercase hex digits
// TemporaryFileAt gives its files.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
    return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") ==
           std::string_view::npos;
}

}  // namespace

void removeStaleTemporaries(int directoryFd, const char* prefix) {
    mv::Descriptor own(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
    DIR* listing = own.valid() ? ::fdopendir(own.get()) : nullptr;
    if (listing == nullptr) return;
    own.release();  // closedir closes it now
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!isTemporaryName(entry->d_name, prefix)) continue;
        const mv::Descriptor file(::openat(
            directoryFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened, named;
        // Only this user's own plain file, and only when no live run holds
        // it; then only if the name still leads to that very file.
        if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid() || opened.st_nlink != 1 ||
            ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 ||
            ::fstatat(directoryFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            continue;
        }
        ::unlinkat(directoryFd, entry->d_name, 0);
    }
    ::closedir(listing);
}

void removeStaleTemporariesOnce(int directoryFd, const char* prefix) {
    struct stat directory;
    if (::fstat(directoryFd, &directory) != 0) {
        removeStaleTemporaries(directoryFd, prefix);
        return;
    }
    static std::set<std::tuple<dev_t, ino_t, std::string>> swept;
    if (swept.emplace(directory.st_dev, directory.st_ino, prefix).second) {
        removeStaleTemporaries(directoryFd, prefix);
    }
}

void replaceFileAt(int directoryFd, const std::string& directory, const std::string& name,
                   std::string_view content, unsigned mode) {
    TemporaryFileAt temporary(directoryFd, directory, ".manifest-new-");
    writeWhole(temporary.fd(), content, temporary.shownName());
    temporary.finish(mode);
    temporary.renameTo(name);
    syncDirectory(directoryFd, directory);
}
}  // namespace cli
