#include "cli/files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <list>
#include <thread>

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

mv::Descriptor openForReading(const std::string& path, const char* what) {
    mv::Descriptor fd = mv::openForReading(path.c_str());
    if (!fd.valid()) throw Failure(withErrno("cannot open " + named(what, path)));
    return fd;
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
    const mv::Descriptor fd = openForReading(path, what);
    const std::string name = named(what, path);
    std::string content(limit + 1, '\0');
    content.resize(readSome(fd.get(), content.data(), content.size(), name));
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
    mv::Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        if (errno == EEXIST) throw Failure(alreadyExists(name));
        throw Failure(withErrno("cannot create " + name));
    }
    PendingFile created(path);
    if (::fchmod(fd.get(), mode) != 0) throw Failure(withErrno("cannot set the mode of " + name));
    writeWhole(fd.get(), content, name);
    syncAndClose(fd, name);
    syncDirectoryOf(path);
    return created;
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
    mv::Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        throw Failure(withErrno("cannot create a temporary file beside " + quote(path)));
    }
    PendingFile pending(temporary);
    // Envelopes are public: the usual mode for a new file.
    if (::fchmod(fd.get(), publicFileMode()) != 0) {
        throw Failure(withErrno("cannot set the mode of " + quote(temporary)));
    }
    writeWhole(fd.get(), content, quote(temporary));
    syncAndClose(fd, quote(temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw Failure(withErrno("cannot replace " + quote(path)));
    }
    pending.keep();  // the name is gone: nothing is left to remove under it
    syncDirectoryOf(path);
}

mv::Descriptor openDirectory(const std::string& path, const char* what) {
    mv::Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw Failure(withErrno("cannot open " + named(what, path)));
    return fd;
}

TemporaryFileAt::TemporaryFileAt(int directoryFd, const std::string& directory, const char* prefix)
    : directoryFd_(directoryFd) {
    // A name nobody can predict, created exclusively: another user's link
    // or file planted in the directory is never written through.
    for (int attempt = 0; attempt < 16 && !fd_.valid(); ++attempt) {
        unsigned char random[8];
        randombytes_buf(random, sizeof random);
        char hex[2 * sizeof random + 1];
        sodium_bin2hex(hex, sizeof hex, random, sizeof random);
        name_ = std::string(prefix) + hex;
        fd_ = mv::Descriptor(::openat(directoryFd, name_.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_.valid() && errno != EEXIST) break;
    }
    shownName_ = quote(directory + "/" + name_);
    if (!fd_.valid()) {
        throw Failure(
            withErrno("cannot create a temporary file in the directory " + quote(directory)));
    }
    pending_.emplace(directoryFd, name_);
}

void TemporaryFileAt::finish(unsigned mode) {
    if (::fchmod(fd_.get(), mode) != 0) {
        throw Failure(withErrno("cannot set the mode of " + shownName_));
    }
    syncAndClose(fd_, shownName_);
}

void TemporaryFileAt::renameTo(const std::string& target) {
    if (::renameat(directoryFd_, name_.c_str(), directoryFd_, target.c_str()) != 0) {
        throw Failure(withErrno("cannot rename " + shownName_ + " to " + quote(target)));
    }
    pending_->keep();  // the name is gone: nothing is left to remove under it
}

void replaceFileAt(int directoryFd, const std::string& directory, const std::string& name,
                   std::string_view content, unsigned mode) {
    TemporaryFileAt temporary(directoryFd, directory, ".manifest-new-");
    writeWhole(temporary.fd(), content, temporary.shownName());
    temporary.finish(mode);
    temporary.renameTo(name);
    syncDirectory(directoryFd, directory);
}

mv::Descriptor openOutputDirectory(const std::string& path) {
    const std::string name = "the output directory " + quote(path);
    const auto open = [&] {
        return mv::Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    mv::Descriptor fd = open();
    if (!fd.valid() && errno == ENOENT) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        if (::mkdir(trimmed.c_str(), 0777) != 0 && errno != EEXIST) {
            if (errno == ENOENT) {
                throw Failure(name + " does not exist, nor does its parent " +
                              quote(directoryOf(trimmed)) + "; make the parent first");
            }
            throw Failure(withErrno("cannot create " + name));
        }
        syncDirectoryOf(trimmed);
        fd = open();
    }
    if (!fd.valid()) {
        if (errno == ENOTDIR) throw Failure(name + " exists and is not a directory");
        throw Failure(withErrno("cannot open " + name));
    }
    return fd;
}

namespace {

// Files written side by side: each has a pending temporary file, and the
// interruption handler holds at most 64 of them (cli/cleanup.cpp).
constexpr std::size_t filesPerBatch = 32;

// Writes and syncs each temporary file on threads of its own: a sync waits
// for the disk, not for a core, so the batch's syncs share the journal
// commits instead of waiting for one commit each.
void writeSideBySide(std::list<TemporaryFileAt>& temporaries,
                     const std::vector<std::string_view>& contents, unsigned mode) {
    std::vector<std::exception_ptr> failures(contents.size());
    std::vector<std::thread> threads;
    std::size_t index = 0;
    for (auto& temporary : temporaries) {
        threads.emplace_back(
            [&temporary, &failure = failures[index], content = contents[index], mode] {
                try {
                    writeWhole(temporary.fd(), content, temporary.shownName());
                    temporary.finish(mode);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        ++index;
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

void writeBatches(int directoryFd, const std::string& directory,
                  const std::vector<NamedContent>& files) {
    const unsigned mode = publicFileMode();
    for (std::size_t first = 0; first < files.size(); first += filesPerBatch) {
        const std::size_t end = std::min(files.size(), first + filesPerBatch);
        // Made here, on one thread: the handler's table is filled with the
        // signals blocked, one slot at a time.
        std::list<TemporaryFileAt> temporaries;
        std::vector<std::string_view> contents;
        for (std::size_t i = first; i < end; ++i) {
            temporaries.emplace_back(directoryFd, directory, ".manifest-new-");
            contents.push_back(files[i].content);
        }
        writeSideBySide(temporaries, contents, mode);
        std::size_t i = first;
        for (auto& temporary : temporaries) temporary.renameTo(files[i++].name);
    }
}

}  // namespace

void replaceFilesInDirectory(int directoryFd, const std::string& directory,
                             const std::vector<NamedContent>& files) {
    try {
        writeBatches(directoryFd, directory, files);
    } catch (...) {
        // What was renamed stays: make it durable before the failure is told.
        ::fsync(directoryFd);
        throw;
    }
    syncDirectory(directoryFd, directory);
}

}  // namespace cli
