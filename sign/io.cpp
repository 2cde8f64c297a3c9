#include "sign/io.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cleanup.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/envelope.hpp"
#include "core/file.hpp"
#include "core/text.hpp"

namespace sign {

using cli::Failure;
using cli::named;
using cli::openForReading;
using cli::quote;
using cli::readSome;
using cli::TerminalRestorer;
using cli::withErrno;
using cli::writeWhole;

namespace {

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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Who besides the owner may read or write the file, as its mode says:
// "readable by the group and writable by others".
std::string whoElseMay(mode_t mode) {
    const auto access = [](bool read, bool write, const char* who) -> std::string {
        if (!read && !write) return "";
        return std::string(read && write ? "readable and writable"
                           : read        ? "readable"
                                         : "writable") +
               " by " + who;
    };
    const std::string group = access(mode & S_IRGRP, mode & S_IWGRP, "the group");
    const std::string others = access(mode & S_IROTH, mode & S_IWOTH, "others");
    return group.empty() ? others : others.empty() ? group : group + " and " + others;
}

// A public key or another program's key where the secret key file belongs
// is named as what it is, before anything else is said about the file.
void requireSecretKeyText(std::string_view content, const std::string& name) {
    std::string_view text = content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() == 43 && mv::keyFromText(text)) {
        throw Failure(name +
                      " holds a public key; -s takes the secret key file that keygen -s made");
    }
    if (text.starts_with("ssh-ed25519 ")) {
        throw Failure(name +
                      " is an OpenSSH public key; -s takes the secret key file that keygen "
                      "-s made (sign with an OpenSSH key through --ssh-agent FILE.pub)");
    }
    if (text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) {
        throw Failure(name +
                      " is an OpenSSH private key; sign with it through the SSH agent: "
                      "ssh-add it, then give --ssh-agent with its .pub file");
    }
}

}  // namespace

void readKeyFile(const std::string& path, SecretText& content) {
    const mv::Descriptor fd = openForReading(path, "key file");
    const std::string name = named("key file", path);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw Failure(withErrno("cannot read " + name));
    const std::size_t room = content.capacity() - content.view().size();
    char* into = content.extend(room);
    const std::size_t got = readSome(fd.get(), into, room, name);
    content.shrink(content.view().size() - room + got);
    char extra;
    if (got == room && readSome(fd.get(), &extra, 1, name) != 0) {
        throw Failure(name + " is larger than " + std::to_string(content.capacity()) + " bytes");
    }
    requireSecretKeyText(content.view(), name);
    // As ssh does for its private keys: a key others can read or change is
    // not a secret any more, and is refused before it is used.
    if ((info.st_mode & 066) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw Failure(name + " is " + whoElseMay(info.st_mode) + " (mode " + mode +
                      "); make it private with: chmod 600 " + quote(path));
    }
}

void requireReplaceable(const std::string& path, const std::vector<Input>& inputs) {
    requireReplaceableIn(AT_FDCWD, path, path, inputs);
}

void requireReplaceableIn(int directoryFd, const std::string& name, const std::string& shown,
                          const std::vector<Input>& inputs) {
    struct stat output;
    if (::fstatat(directoryFd, name.c_str(), &output, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;  // a new file destroys nothing
        // Whatever is there and cannot be looked at is never replaced.
        throw Failure(withErrno("cannot examine the output " + quote(shown)));
    }
    for (const auto& input : inputs) {
        struct stat read;
        if (::stat(input.path.c_str(), &read) == 0 && sameFile(read, output)) {
            throw Failure("the output " + quote(shown) + " is the " + input.what +
                          "; it would be destroyed");
        }
    }
    const std::string refusal =
        "the output " + quote(shown) + " exists and is not an envelope; it is never replaced";
    if (!S_ISREG(output.st_mode)) throw Failure(refusal);
    const mv::Descriptor existing(
        ::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened;
    if (existing.get() < 0 || ::fstat(existing.get(), &opened) != 0 || !sameFile(opened, output) ||
        !cli::holdsAnEnvelope(existing.get())) {
        throw Failure(refusal);
    }
}

void readPassphraseFile(const std::string& path, Passphrase& passphrase) {
    if (path == "-") {
        readLine(STDIN_FILENO, passphrase, "the passphrase on standard input");
        return;
    }
    // A pipe is welcome here: a passphrase handed over by the caller's own
    // process never rests in a file.
    const mv::Descriptor fd =
        openForReading(path, "passphrase file", cli::InputKind::regularFileOrPipe);
    readLine(fd.get(), passphrase, named("passphrase file", path));
}

void askPassphrase(const std::string& prompt, Passphrase& passphrase) {
    const mv::Descriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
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
