#include "cli/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "cli/failure.hpp"

namespace cli {
namespace {

std::string alreadyExists(const std::string& name) {
    return name + " already exists; it is never overwritten";
}

}  // namespace

void writeWhole(int fd, std::string_view content, const std::string& what) {
    if (!mv::writeAll(fd, content)) throw Failure(withErrno("cannot write " + what));
}

void syncAndClose(mv::Descriptor& fd, const std::string& what) {
    if (::fsync(fd.get()) != 0 || !fd.close()) throw Failure(withErrno("cannot write " + what));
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

mode_t publicFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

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
}  // namespace cli
