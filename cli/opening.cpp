#include "cli/opening.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/failure.hpp"
#include "core/envelope.hpp"

namespace cli {
namespace {

std::string alreadyExists(const std::string& name) {
    return name + " already exists; it is never overwritten";
}

}  // namespace

void print(std::string_view text) {
    if (!mv::writeAll(STDOUT_FILENO, text)) {
        throw Failure(withErrno("cannot write to standard output"));
    }
}

std::string named(const char* what, const std::string& path) {
    return std::string(what) + " " + quote(path);
}

namespace {

// O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once
// instead of waiting; the descriptor is then judged before any read.
constexpr int inputFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// The kernel's own file systems: their "regular" files may block in read
// (/proc/kmsg), never end, or change between two reads.
bool onKernelFileSystem(int fd) {
    struct statfs where;
    if (::fstatfs(fd, &where) != 0) return true;  // cannot tell: refuse
    switch (static_cast<unsigned long>(where.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC: return true;
        default: return false;
    }
}

// `fd`, just opened as `name`, checked to be a regular file on an ordinary
// file system before anything is read from it.
mv::Descriptor checkedInput(mv::Descriptor fd, const std::string& name) {
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw Failure(withErrno("cannot examine " + name));
    if (!S_ISREG(info.st_mode)) {
        throw Failure(name + " is " + kindOf(info.st_mode) +
                      "; only a regular file is read as an input");
    }
    if (onKernelFileSystem(fd.get())) {
        throw Failure(name +
                      " is on a kernel file system (/proc, /sys or the like); its files are "
                      "never read as an input");
    }
    return fd;
}

bool isPipe(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

mv::Descriptor openForReading(const std::string& path, const char* what, InputKind kind) {
    const std::string name = named(what, path);
    // A pipe the caller chose is opened the usual way, waiting for its
    // writer: without one, a non-blocking descriptor would read as empty.
    if (kind == InputKind::regularFileOrPipe && isPipe(path)) {
        mv::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid()) throw Failure(withErrno("cannot open " + name));
        struct stat info;
        if (::fstat(fd.get(), &info) == 0 && S_ISFIFO(info.st_mode)) return fd;
        return checkedInput(std::move(fd), name);
    }
    mv::Descriptor fd(::open(path.c_str(), inputFlags));
    if (!fd.valid()) throw Failure(withErrno("cannot open " + name));
    return checkedInput(std::move(fd), name);
}

namespace {

// At most this many links are followed on the way to one file: the
// kernel's own limit.
constexpr int maxLinksFollowed = 40;

// The parts of a relative path, without empty ones and ".".
std::deque<std::string> partsOf(std::string_view path) {
    std::deque<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// `name` inside the open directory, resolved by hand as openat2's
// RESOLVE_BENEATH resolves it, for where openat2 is missing (a kernel before
// 5.6, or a system-call filter that answers ENOSYS: systemd's
// RestrictSUIDSGID=yes does). Each part is opened with O_PATH and
// O_NOFOLLOW; a link is read with readlinkat and its target walked in its
// place, at most maxLinksFollowed of them; ".." goes back only to a
// directory already walked through, and an absolute target is refused. The
// file itself is opened with O_NOFOLLOW, so a link put there meanwhile is
// refused, never followed. A descriptor, or -1 with errno: EXDEV when the
// path leaves the directory, ELOOP past the links allowed.
int openBeneathByHand(int directoryFd, const std::string& name, int flags) {
    if (name.starts_with('/')) {
        errno = EXDEV;
        return -1;
    }
    std::vector<mv::Descriptor> walked;  // the directories entered, from directoryFd down
    const auto current = [&] { return walked.empty() ? directoryFd : walked.back().get(); };
    std::deque<std::string> rest = partsOf(name);
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            if (walked.empty()) {
                errno = EXDEV;
                return -1;
            }
            walked.pop_back();
            continue;
        }
        mv::Descriptor at(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (!at.valid() || ::fstat(at.get(), &info) != 0) return -1;
        if (S_ISLNK(info.st_mode)) {
            if (++links > maxLinksFollowed) {
                errno = ELOOP;
                return -1;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t got = ::readlinkat(at.get(), "", target.data(), target.size());
            if (got < 0) return -1;
            if (static_cast<std::size_t>(got) == target.size()) {
                errno = ENAMETOOLONG;
                return -1;
            }
            target.resize(static_cast<std::size_t>(got));
            if (target.starts_with('/')) {
                errno = EXDEV;
                return -1;
            }
            auto parts = partsOf(target);
            rest.insert(rest.begin(), parts.begin(), parts.end());
            continue;
        }
        if (rest.empty()) return ::openat(current(), part.c_str(), flags | O_NOFOLLOW);
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        walked.push_back(std::move(at));
    }
    // The path ends at a directory ("x/.."): opened, then refused as one.
    return ::openat(current(), ".", flags);
}

// `name` in the open directory, opened as an input; a link is followed only
// while it stays inside the directory. `shown` names the file in messages.
mv::Descriptor openBeneath(int directoryFd, const std::string& directory, const std::string& name,
                           const std::string& shown) {
    open_how how{};
    how.flags = inputFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    mv::Descriptor fd(
        static_cast<int>(::syscall(SYS_openat2, directoryFd, name.c_str(), &how, sizeof how)));
    // Without openat2 (ENOSYS; EPERM from a filter that refuses what it
    // does not know), the same rule by hand.
    if (!fd.valid() && (errno == ENOSYS || errno == EPERM)) {
        fd = mv::Descriptor(openBeneathByHand(directoryFd, name, inputFlags));
    }
    if (!fd.valid()) {
        if (errno == EXDEV) {
            throw Failure(shown + " is a symbolic link that does not stay inside " +
                          quote(directory) + "; a link is followed only to a file inside it");
        }
        if (errno == ELOOP) {
            throw Failure(shown + " leads through more than " + std::to_string(maxLinksFollowed) +
                          " symbolic links, or through a link of the kernel's own (/proc); "
                          "link it to the file inside " +
                          quote(directory) + " directly");
        }
        throw Failure(withErrno("cannot open " + shown));
    }
    return checkedInput(std::move(fd), shown);
}

}  // namespace

mv::Descriptor openInDirectory(int directoryFd, const std::string& directory,
                               const std::string& name, const char* what) {
    return openBeneath(directoryFd, directory, name,
                       std::string(what) + " " + quote(pathIn(directory, name)));
}

mv::Descriptor openInItsDirectory(const std::string& path, const char* what) {
    const std::string name = baseName(path);
    if (name.empty() || name == "." || name == "..") {
        throw Failure(named(what, path) + " does not name a file");
    }
    const std::string directory = directoryOf(path);
    const mv::Descriptor directoryFd = openDirectory(directory, "directory");
    return openBeneath(directoryFd.get(), directory, name, named(what, path));
}

std::size_t readSome(int fd, char* into, std::size_t size, const std::string& what) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, into + filled, size - filled);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Failure(withErrno("cannot read " + what));
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

void writeWhole(int fd, std::string_view content, const std::string& what) {
    if (!mv::writeAll(fd, content)) throw Failure(withErrno("cannot write " + what));
}

void syncAndClose(mv::Descriptor& fd, const std::string& what) {
    if (::fsync(fd.get()) != 0 || !fd.close()) throw Failure(withErrno("cannot write " + what));
}

std::string readFile(const std::string& path, std::size_t limit, const char* what) {
    return readWhole(openForReading(path, what).get(), limit, named(what, path));
}

std::string readWhole(int fd, std::size_t limit, const std::string& name) {
    std::string content(limit + 1, '\0');
    content.resize(readSome(fd, content.data(), content.size(), name));
    if (content.size() > limit) {
        throw Failure(name + " is larger than " + std::to_string(limit) + " bytes");
    }
    return content;
}

bool holdsAnEnvelope(int fd) {
    char content[mv::maxEnvelopeBytes + 1];
    const std::size_t size = readSome(fd, content, sizeof content, "the file");
    return size <= mv::maxEnvelopeBytes && mv::splitEnvelope({content, size}).has_value();
}

namespace {

bool fileHoldsAnEnvelope(const std::string& path) {
    const mv::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    try {
        return holdsAnEnvelope(fd.get());
    } catch (const Failure&) {
        return false;  // what cannot be read is refused later, by its own rule
    }
}

}  // namespace

void requireEnvelopeInItsPlace(const std::string& envelope, const std::string& other,
                               const std::string& order) {
    if (fileHoldsAnEnvelope(envelope) || !fileHoldsAnEnvelope(other)) return;
    throw UsageError("arguments in the wrong order: " + quote(other) + " is an envelope and " +
                     quote(envelope) + " is not; give them as: " + order);
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string pathIn(const std::string& directory, const std::string& name) {
    return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

void syncDirectory(int directoryFd, const std::string& directory) {
    if (::fsync(directoryFd) != 0) {
        throw Failure(withErrno("cannot sync the directory " + quote(directory)));
    }
}

void syncDirectoryOf(const std::string& path) {
    const std::string directory = directoryOf(path);
    const mv::Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw Failure(withErrno("cannot open the directory " + quote(directory)));
    syncDirectory(fd.get(), directory);
}

void requireAbsent(const std::string& path, const char* what) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) throw Failure(alreadyExists(named(what, path)));
}

PendingFile createNewFile(const std::string& path, std::string_view content, unsigned mode,
                          const char* what) {
    const std::string name = named(what, path);
    mv::Descriptor fd;
    std::optional<PendingFile> created;
    int error = 0;
    {
        const SignalsBlocked blocked;
        fd = mv::Descriptor(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        error = errno;
        if (fd.valid()) created.emplace(path);
    }
    if (!fd.valid()) {
        errno = error;
        if (errno == EEXIST) throw Failure(alreadyExists(name));
        throw Failure(withErrno("cannot create " + name));
    }
    if (::fchmod(fd.get(), mode) != 0) throw Failure(withErrno("cannot set the mode of " + name));
    writeWhole(fd.get(), content, name);
    syncAndClose(fd, name);
    syncDirectoryOf(path);
    return std::move(*created);
}

namespace {

// The mode a new public file gets: 0666 less the umask.
mode_t publicFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

void replaceFile(const std::string& path, std::string_view content) {
    std::string temporary = directoryOf(path) + "/.manifest-sign-XXXXXX";
    mv::Descriptor fd;
    std::optional<PendingFile> pending;
    int error = 0;
    {
        const SignalsBlocked blocked;
        fd = mv::Descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
        error = errno;
        if (fd.valid()) pending.emplace(temporary);
    }
    if (!fd.valid()) {
        errno = error;
        throw Failure(withErrno("cannot create a temporary file beside " + quote(path)));
    }
    // Envelopes are public: the usual mode for a new file.
    if (::fchmod(fd.get(), publicFileMode()) != 0) {
        throw Failure(withErrno("cannot set the mode of " + quote(temporary)));
    }
    writeWhole(fd.get(), content, quote(temporary));
    syncAndClose(fd, quote(temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw Failure(withErrno("cannot replace " + quote(path)));
    }
    pending->keep();  // the name is gone: nothing is left to remove under it
    syncDirectoryOf(path);
}

mv::Descriptor openDirectory(const std::string& path, const char* what) {
    mv::Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw Failure(withErrno("cannot open " + named(what, path)));
    return fd;
}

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
    if (::fchmod(fd_.get(), mode) != 0) {
        throw Failure(withErrno("cannot set the mode of " + shownName_));
    }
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

void replaceFileAt(int directoryFd, const std::string& directory, const std::string& name,
                   std::string_view content, unsigned mode) {
    TemporaryFileAt temporary(directoryFd, directory, ".manifest-new-");
    writeWhole(temporary.fd(), content, temporary.shownName());
    temporary.finish(mode);
    temporary.renameTo(name);
    syncDirectory(directoryFd, directory);
}

OutputDirectory openOutputDirectory(const std::string& path) {
    const std::string name = "the output directory " + quote(path);
    const auto open = [&] {
        return mv::Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    OutputDirectory output{open(), std::nullopt};
    if (!output.fd.valid() && errno == ENOENT) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        int made = 0, error = 0;
        {
            const SignalsBlocked blocked;
            made = ::mkdir(trimmed.c_str(), 0777);
            error = errno;
            if (made == 0) output.made.emplace(AT_FDCWD, trimmed, AT_REMOVEDIR);
        }
        errno = error;
        if (made != 0 && errno != EEXIST) {
            if (errno == ENOENT) {
                throw Failure(name + " does not exist, nor does its parent " +
                              quote(directoryOf(trimmed)) + "; make the parent first");
            }
            throw Failure(withErrno("cannot create " + name));
        }
        syncDirectoryOf(trimmed);
        output.fd = open();
    }
    if (!output.fd.valid()) {
        if (errno == ENOTDIR) throw Failure(name + " exists and is not a directory");
        throw Failure(withErrno("cannot open " + name));
    }
    return output;
}

namespace {

// Files in flight at once: each has a pending temporary file, and the
// interruption handler holds at most 64 of them (cli/cleanup.cpp).
constexpr std::size_t filesInFlight = 48;

// Writes and syncs temporary files on a fixed set of threads while the
// caller makes the next ones and renames those done. A sync waits for the
// disk, not for a core: syncs that wait side by side overlap on the disk
// (and share a journal's commits) instead of each waiting for the last.
class SideBySideWriter {
public:
    SideBySideWriter(std::size_t threads, unsigned mode) : mode_(mode) {
        // Born with the interruptions blocked, for life: only the main
        // thread runs the handler, and it blocks them while it creates and
        // registers a file, so the handler never misses one half made.
        const SignalsBlocked blocked;
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~SideBySideWriter() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        queued_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    // Writes file `index`; `temporary` must live until the index comes back
    // from finished().
    void write(std::size_t index, TemporaryFileAt& temporary, std::string_view content) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back({index, &temporary, content});
        }
        queued_.notify_one();
    }
    // Waits for at least one file to be written and synced; the indices of
    // those done since the last call. Rethrows the first failure of a write.
    std::vector<std::size_t> finished() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !finished_.empty() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        return std::exchange(finished_, {});
    }

private:
    struct Job {
        std::size_t index;
        TemporaryFileAt* temporary;
        std::string_view content;
    };
    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (closing_) return;
                job = queue_.front();
                queue_.pop_front();
            }
            std::exception_ptr failure;
            try {
                writeWhole(job.temporary->fd(), job.content, job.temporary->shownName());
                job.temporary->finish(mode_);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                if (failure && !failure_) failure_ = failure;
                finished_.push_back(job.index);
            }
            done_.notify_one();
        }
    }

    unsigned mode_;
    std::mutex mutex_;
    std::condition_variable queued_, done_;
    std::deque<Job> queue_;
    std::vector<std::size_t> finished_;
    std::exception_ptr failure_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

void writeSideBySide(int directoryFd, const std::string& directory,
                     const std::vector<NamedContent>& files) {
    // Declared before the writer, so its threads are gone before these are.
    std::vector<std::unique_ptr<TemporaryFileAt>> temporaries(files.size());
    SideBySideWriter writer(std::min(files.size(), filesInFlight), publicFileMode());
    std::size_t next = 0, inFlight = 0;
    while (next < files.size() || inFlight > 0) {
        // Made here, on one thread: the interruption handler's table is
        // filled with the signals blocked, one slot at a time.
        for (; next < files.size() && inFlight < filesInFlight; ++next, ++inFlight) {
            temporaries[next] =
                std::make_unique<TemporaryFileAt>(directoryFd, directory, ".manifest-new-");
            writer.write(next, *temporaries[next], files[next].content);
        }
        for (const std::size_t i : writer.finished()) {
            temporaries[i]->renameTo(files[i].name);
            temporaries[i].reset();
            --inFlight;
        }
    }
}

}  // namespace

void replaceFilesInDirectory(int directoryFd, const std::string& directory,
                             const std::vector<NamedContent>& files) {
    try {
        writeSideBySide(directoryFd, directory, files);
    } catch (...) {
        // What was renamed stays: make it durable before the failure is told.
        ::fsync(directoryFd);
        throw;
    }
    syncDirectory(directoryFd, directory);
}

}  // namespace cli
