/*
 * Turns plain POSIX calls into whole-file operations that either finish or throw. An Fd owns each
 * descriptor, so it is closed on every path out, and readSome and writeWhole hide short transfers
 * and interrupted calls from the functions above them. Functions that create a file remove it
 * again when a later step throws. Passphrases go byte by byte straight into the caller's buffer,
 * from a file or the terminal.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.hpp"

namespace sign {

// Reads errno when it runs, so call it right after the failed call; a close or unlink in between
// could replace the reason.
std::string withErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

namespace {

// Sole owner of a descriptor, where -1 means it holds none. The destructor drops the result of
// close, so code that must know whether writing succeeded calls close itself.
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
        // Cleared even when close fails, so the destructor cannot close a number that has since
        // been reused.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

Fd openForReading(const std::string& path, const char* what) {
    // O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        throw Failure(withErrno(std::string("cannot open ") + what + " " + quoted(path)));
    return fd;
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t readSome(int fd, char* into, std::size_t size, const std::string& what) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, into + filled, size - filled);
        // A short count therefore means the end of the file, not just a slow pipe; sha256OfFile
        // stops on that.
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
    // Some file systems report a failed write only at fsync or close, so both results count.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw Failure(withErrno("cannot write " + what));
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // Gives "." for "a", "/" for "/a" and "d" for "d/a".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads one line into the passphrase buffer, without its line ending.
void readLine(int fd, Passphrase& passphrase, const std::string& what) {
    char* buffer = passphrase.buffer();
    std::size_t length = 0;
    for (;;) {
        // One byte at a time, so nothing past the line is consumed and no second buffer holds the
        // passphrase.
        char c;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure(withErrno("cannot read " + what));
        if (got == 0 || c == '\n') break;
        if (length == Passphrase::capacity) throw Failure("passphrase too long in " + what);
        buffer[length++] = c;
    }
    // Drops one carriage return, so "abc\r\n" gives three characters.
    if (length > 0 && buffer[length - 1] == '\r') --length;
    passphrase.setLength(length);
}

std::string alreadyExists(const std::string& name) {
    return name + " already exists; it is never overwritten";
}

}  // namespace

std::string readFile(const std::string& path, std::size_t limit, const char* what) {
    const Fd fd = openForReading(path, what);
    const std::string name = std::string(what) + " " + quoted(path);
    // The extra byte reveals a file that is too long: with a limit of 100, a file of 5000 bytes
    // yields 101 and is refused, where a 100-byte buffer would look exactly full.
    std::string content(limit + 1, '\0');
    content.resize(readSome(fd.get(), content.data(), content.size(), name));
    if (content.size() > limit) {
        throw Failure(name + " is larger than " + std::to_string(limit) + " bytes");
    }
    return content;
}

void requireAbsent(const std::string& path, const char* what) {
    struct stat info;
    // lstat does not follow links, so a dangling link counts as existing, just as it does for
    // O_EXCL.
    if (::lstat(path.c_str(), &info) == 0) {
        throw Failure(alreadyExists(std::string(what) + " " + quoted(path)));
    }
}

void createNewFile(const std::string& path, std::string_view content, unsigned mode,
                   const char* what) {
    const std::string name = std::string(what) + " " + quoted(path);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        if (errno == EEXIST) throw Failure(alreadyExists(name));
        throw Failure(withErrno("cannot create " + name));
    }
    // Starts only after the exclusive create succeeded, so the unlink below can only hit a file
    // made here.
    try {
        // The umask may have cut the mode given to open: 0644 under 077 would become 0600.
        if (::fchmod(fd.get(), mode) != 0)
            throw Failure(withErrno("cannot set the mode of " + name));
        writeWhole(fd.get(), content, name);
        syncAndClose(fd, name);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void replaceFile(const std::string& path, std::string_view content) {
    // In the same directory because rename cannot cross file systems. mkostemp replaces the X's in
    // place, so this string then holds the real name.
    std::string temporary = directoryOf(path) + "/.manifest-sign-XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        throw Failure(withErrno("cannot create a temporary file beside " + quoted(path)));
    try {
        // Envelopes are public: the usual mode for a new file.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // mkostemp creates the file with mode 0600. With a umask of 022 this makes it 0644.
        if (::fchmod(fd.get(), 0666 & ~mask) != 0)
            throw Failure(withErrno("cannot set the mode of " + quoted(path)));
        writeWhole(fd.get(), content, quoted(temporary));
        // Synced before the rename, so a crash cannot leave the new name on unwritten data.
        syncAndClose(fd, quoted(temporary));
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throw Failure(withErrno("cannot replace " + quoted(path)));
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string sha256OfFile(const std::string& path) {
    const Fd fd = openForReading(path, "package");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::string piece(1 << 16, '\0');
    for (;;) {
        const std::size_t got =
            readSome(fd.get(), piece.data(), piece.size(), "package " + quoted(path));
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                                  got);
        // A file of exactly 65536 bytes takes a second round, which reads 0 bytes and ends the
        // loop.
        if (got < piece.size()) break;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

void readPassphraseFile(const std::string& path, Passphrase& passphrase) {
    const Fd fd = openForReading(path, "passphrase file");
    readLine(fd.get(), passphrase, "passphrase file " + quoted(path));
}

void askPassphrase(const char* prompt, Passphrase& passphrase) {
    // Opened directly, so the prompt works even when stdin and stdout are redirected.
    const Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty.get() < 0) {
        throw Failure("no terminal to ask for the passphrase on; use --passphrase-file FILE");
    }
    termios saved{};
    if (::tcgetattr(tty.get(), &saved) != 0) throw Failure(withErrno("cannot use the terminal"));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the line feed, so the cursor moves on after the hidden input.
    quiet.c_lflag |= ECHONL;
    writeWhole(tty.get(), prompt, "the terminal");
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    // The saved settings are put back on both ways out; otherwise the user's shell would stay
    // without echo.
    try {
        readLine(tty.get(), passphrase, "the terminal");
    } catch (...) {
        ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
        throw;
    }
    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
}

}  // namespace sign
