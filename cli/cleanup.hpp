// What the signer undoes when it is interrupted. SIGINT, SIGTERM and SIGHUP
// run one handler that restores the terminal it changed and removes the
// files it made but has not finished (temporary files, a half-made key
// pair), then lets the signal end the process as it would have, so the
// caller sees the usual status (128 + the signal's number).
//
// The handler only calls async-signal-safe functions on fixed storage, so
// registering a path or a terminal copies it there with the signals
// blocked.
#pragma once

#include <csignal>
#include <string>

namespace cli {

// Installs the handler; once, before anything is created.
void handleInterruptions();

// Blocks the interruptions for its lifetime. A file is created and
// registered as a PendingFile under one of these, so a signal that arrives
// as it is created waits until the handler knows to remove it.
class SignalsBlocked {
public:
    SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    ~SignalsBlocked();

private:
    sigset_t previous_;
};

// Keeps secrets out of core dumps and away from ptrace by other users:
// PR_SET_DUMPABLE 0 and RLIMIT_CORE 0. Throws Failure when either is
// refused.
void protectSecrets();

// A file this run created and may still have to remove: on an interruption,
// and when the object is destroyed (by a failure) before keep() was called.
class PendingFile {
public:
    explicit PendingFile(const std::string& path);
    // The file `name` in the open directory `directoryFd`, removed relative
    // to it, never by resolving a path again; the directory must stay open
    // for as long as this object lives. `unlinkFlags` AT_REMOVEDIR: an empty
    // directory (one holding anything stays).
    PendingFile(int directoryFd, const std::string& name, int unlinkFlags = 0);
    PendingFile(PendingFile&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();
    // From now on the file stays: it is complete, or its name was renamed
    // away and holds nothing of this run's.
    void keep();

private:
    int slot_;
};

// The terminal settings of `fd` as they were before this run changed them,
// put back on destruction and on an interruption.
class TerminalRestorer {
public:
    explicit TerminalRestorer(int fd);
    TerminalRestorer(const TerminalRestorer&) = delete;
    TerminalRestorer& operator=(const TerminalRestorer&) = delete;
    ~TerminalRestorer();
};

}  // namespace cli
