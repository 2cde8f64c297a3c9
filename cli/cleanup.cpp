#include "cli/cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "cli/failure.hpp"

namespace cli {
namespace {

constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// Enough for a key pair, or one temporary file per signing thread.
constexpr int maxPendingFiles = 64;

struct Pending {
    volatile sig_atomic_t used = 0;
    int directoryFd = AT_FDCWD;
    int unlinkFlags = 0;
    char path[PATH_MAX] = {};
};
Pending pendingFiles[maxPendingFiles];

volatile sig_atomic_t terminalSaved = 0;
int terminalFd = -1;
termios terminalSettings{};

void onInterruption(int signal) {
    if (terminalSaved) tcsetattr(terminalFd, TCSAFLUSH, &terminalSettings);
    for (auto& pending : pendingFiles) {
        if (pending.used) unlinkat(pending.directoryFd, pending.path, pending.unlinkFlags);
    }
    // End as the signal would have: the parent sees which one it was.
    std::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

// Also keeps the handler from seeing the fixed storage half-written.
SignalsBlocked::SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : interruptions) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void handleInterruptions() {
    struct sigaction action {};
    action.sa_handler = onInterruption;
    sigemptyset(&action.sa_mask);
    for (int signal : interruptions) sigaddset(&action.sa_mask, signal);
    for (int signal : interruptions) sigaction(signal, &action, nullptr);
}

void protectSecrets() {
    const rlimit noCore{0, 0};
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0) {
        throw Failure(withErrno("cannot keep secrets out of core dumps"));
    }
}

PendingFile::PendingFile(const std::string& path) : PendingFile(AT_FDCWD, path) {}

PendingFile::PendingFile(int directoryFd, const std::string& path, int unlinkFlags) : slot_(-1) {
    if (path.size() >= PATH_MAX) throw Failure("path too long: " + quote(path));
    const SignalsBlocked blocked;
    for (int i = 0; i < maxPendingFiles; ++i) {
        if (pendingFiles[i].used) continue;
        std::memcpy(pendingFiles[i].path, path.c_str(), path.size() + 1);
        pendingFiles[i].directoryFd = directoryFd;
        pendingFiles[i].unlinkFlags = unlinkFlags;
        pendingFiles[i].used = 1;
        slot_ = i;
        return;
    }
    throw Failure("too many files in progress at once");
}

PendingFile::~PendingFile() {
    if (slot_ < 0) return;
    const SignalsBlocked blocked;
    unlinkat(pendingFiles[slot_].directoryFd, pendingFiles[slot_].path,
             pendingFiles[slot_].unlinkFlags);
    pendingFiles[slot_].used = 0;
}

void PendingFile::keep() {
    if (slot_ < 0) return;
    pendingFiles[slot_].used = 0;
    slot_ = -1;
}

TerminalRestorer::TerminalRestorer(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) throw Failure(withErrno("cannot use the terminal"));
    const SignalsBlocked blocked;
    terminalFd = fd;
    terminalSettings = settings;
    terminalSaved = 1;
}

TerminalRestorer::~TerminalRestorer() {
    const SignalsBlocked blocked;
    tcsetattr(terminalFd, TCSAFLUSH, &terminalSettings);
    terminalSaved = 0;
}

}  // namespace cli
