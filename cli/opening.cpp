#include "cli/opening.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "core/envelope.hpp"

namespace cli {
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

}  // namespace cli
