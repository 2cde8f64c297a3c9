#include "sign/io.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/envelope.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "sign/failure.hpp"

namespace sign {

std::string withErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string quote(std::string_view text) {
    std::string quoted = "'";
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = mv::utf8SequenceLength(text, at);
        // C1 controls (U+0080 to U+009F) are terminal controls too.
        const bool c1 =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (length > 1 && !c1) {
            quoted.append(text.substr(at, length));
            at += length;
            continue;
        }
        switch (byte) {
            case '\n': quoted += "\\n"; break;
            case '\t': quoted += "\\t"; break;
            case '\r': quoted += "\\r"; break;
            case '\'': quoted += "\\'"; break;
            case '\\': quoted += "\\\\"; break;
            default:
                if (byte >= 0x20 && byte < 0x7F) {
                    quoted += static_cast<char>(byte);
                } else {
                    char escape[5];
                    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                    quoted += escape;
                }
        }
        ++at;
    }
    return quoted + "'";
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    int close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string named(const char* what, const std::string& path) {
    return std::string(what) + " " + quote(path);
}

Fd openForReading(const std::string& path, const char* what) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) throw Failure(withErrno("cannot open " + named(what, path)));
    return fd;
}

// Reads up to `size` bytes; fewer only at the end of the file.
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
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Failure(withErrno("cannot write " + what));
        content.remove_prefix(static_cast<std::size_t>(put));
    }
}

void syncAndClose(Fd& fd, const std::string& what) {
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw Failure(withErrno("cannot write " + what));
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new or renamed entry survives a crash only once its directory is synced.
void syncDirectoryOf(const std::string& path) {
    const std::string directory = directoryOf(path);
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw Failure(withErrno("cannot sync the directory " + quote(directory)));
    }
}

// Reads one line into the passphrase, without its line ending.
void readLine(int fd, Passphrase& passphrase, const std::string& what) {
    for (;;) {
        char c;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure(withErrno("cannot read " + what));
        if (got == 0 || c == '\n') break;
        if (passphrase.view().size() == Passphrase::maxLength) {
            throw Failure("passphrase too long in " + what);
        }
        *passphrase.extend(1) = c;
    }
    if (passphrase.view().ends_with('\r')) passphrase.shrink(passphrase.view().size() - 1);
}

std::string alreadyExists(const std::string& name) {
    return name + " already exists; it is never overwritten";
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open file is an envelope: at most 4095 bytes of envelope text.
bool holdsAnEnvelope(int fd) {
    char content[mv::maxEnvelopeBytes + 1];
    const std::size_t size = readSome(fd, content, sizeof content, "the output file");
    return size <= mv::maxEnvelopeBytes && mv::splitEnvelope({content, size}).has_value();
}

}  // namespace

void print(std::string_view text) {
    if (!mv::writeAll(STDOUT_FILENO, text)) {
        throw Failure(withErrno("cannot write to standard output"));
    }
}

std::string readFile(const std::string& path, std::size_t limit, const char* what) {
    const Fd fd = openForReading(path, what);
    const std::string name = named(what, path);
    std::string content(limit + 1, '\0');
    content.resize(readSome(fd.get(), content.data(), content.size(), name));
    if (content.size() > limit) {
        throw Failure(name + " is larger than " + std::to_string(limit) + " bytes");
    }
    return content;
}

void readKeyFile(const std::string& path, SecretText& content) {
    const Fd fd = openForReading(path, "key file");
    const std::string name = named("key file", path);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw Failure(withErrno("cannot read " + name));
    // As ssh does for its private keys: a key others can read or change is
    // not a secret any more, and is refused before it is used.
    if ((info.st_mode & 066) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw Failure(name + " is readable or writable by others (mode " + mode +
                      "); make it private with: chmod 600 " + quote(path));
    }
    const std::size_t room = content.capacity() - content.view().size();
    char* into = content.extend(room);
    const std::size_t got = readSome(fd.get(), into, room, name);
    content.shrink(content.view().size() - room + got);
    char extra;
    if (got == room && readSome(fd.get(), &extra, 1, name) != 0) {
        throw Failure(name + " is larger than " + std::to_string(content.capacity()) + " bytes");
    }
}

void requireAbsent(const std::string& path, const char* what) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) throw Failure(alreadyExists(named(what, path)));
}

PendingFile createNewFile(const std::string& path, std::string_view content, unsigned mode,
                          const char* what) {
    const std::string name = named(what, path);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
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

void requireReplaceable(const std::string& path, const std::vector<Input>& inputs) {
    struct stat output;
    if (::lstat(path.c_str(), &output) != 0) {
        if (errno == ENOENT) return;  // a new file destroys nothing
        // Whatever is there and cannot be looked at is never replaced.
        throw Failure(withErrno("cannot examine the output " + quote(path)));
    }
    for (const auto& input : inputs) {
        struct stat read;
        if (::stat(input.path.c_str(), &read) == 0 && sameFile(read, output)) {
            throw Failure("the output " + quote(path) + " is the " + input.what +
                          "; it would be destroyed");
        }
    }
    const std::string refusal =
        "the output " + quote(path) + " exists and is not an envelope; it is never replaced";
    if (!S_ISREG(output.st_mode)) throw Failure(refusal);
    const Fd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened;
    if (existing.get() < 0 || ::fstat(existing.get(), &opened) != 0 || !sameFile(opened, output) ||
        !holdsAnEnvelope(existing.get())) {
        throw Failure(refusal);
    }
}

void replaceFile(const std::string& path, std::string_view content) {
    std::string temporary = directoryOf(path) + "/.manifest-sign-XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throw Failure(withErrno("cannot create a temporary file beside " + quote(path)));
    }
    PendingFile pending(temporary);
    // Envelopes are public: the usual mode for a new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), 0666 & ~mask) != 0) {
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

void readPassphraseFile(const std::string& path, Passphrase& passphrase) {
    const Fd fd = openForReading(path, "passphrase file");
    readLine(fd.get(), passphrase, named("passphrase file", path));
}

void askPassphrase(const std::string& prompt, Passphrase& passphrase) {
    const Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty.get() < 0) {
        throw Failure("no terminal to ask for the passphrase on; use --passphrase-file FILE");
    }
    const TerminalRestorer restorer(tty.get());
    termios quiet{};
    ::tcgetattr(tty.get(), &quiet);
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows: nothing typed after it is echoed.
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    writeWhole(tty.get(), prompt, "the terminal");
    readLine(tty.get(), passphrase, "the terminal");
}

}  // namespace sign
