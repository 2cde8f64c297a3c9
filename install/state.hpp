// What an installation remembers between runs, and the lock that keeps two
// runs from interleaving.
//
// The state file holds the last release installed and the package series
// that may replace it, exactly five lines (format version 2):
//
//   manifest-install state 2
//   volg N
//   sha256 HEX
//   naam NAAM
//   series PATTERN
//
// PATTERN is the series the destination is bound to (cli/series.hpp);
// NAAM is the naam of the release installed, for messages. Version 1, the
// first three lines with "state 1", is still read: it binds no series, so
// the next install must name one with --series, and writes version 2.
//
// Once an install went through a release index (--index, docs/index.md),
// the state is version 3: version 2's lines with "state 3", then the index
// it accepted last, which binds every later install to an index:
//
//   index-naam NAAM
//   index-volg N
//   index-sha256 HEX
//
// Since the keys that vouched for the index are recorded too, the state is
// version 4: version 3's lines with "state 4", then
//
//   index-keys KEY [KEY...]
//
// the keys (at most maxRecordedIndexKeys) whose envelopes counted for the
// index or vouched for it (install/admission.hpp, admitIndex). Version 3 is
// still read; its index names no keys.
//
// An index is accepted when its naam is the state's, and its volg is higher,
// or the same with the same sha256 (the same index, perhaps re-signed).
// A state without these lines (version 1 or 2) accepts any first index, and
// so does a state whose index no longer binds (InstallRequest::stillBinds):
// a keyring release removed, revoked or narrowed the scope of a key that
// vouched for it, which is how a machine that took an index signed with a
// stolen key recovers once that key is gone.
//
// Once `update` found a destination current by hashing its file, the
// state is version 5: the lines of version 2, 3 or 4 with "state 5", then
//
//   file DEV INO SIZE MTIME_NS CTIME_NS HASHED_AT
//
// the file's identity and times as they were when its bytes were hashed and
// found to be the release recorded (device and inode numbers, size,
// modification and change times in nanoseconds since the epoch, and that
// moment in seconds). A later run that finds the file with the same five
// values takes it as current without reading it, until rehash-after
// seconds have passed since HASHED_AT (update/config.hpp). What that does
// and does not catch: docs/administrator.md. An install writes no file
// line: the file it renames into place gets its change time from the
// rename, after the state is written.
//
// The lock is an flock(2) exclusive lock on STATE.lock beside it (created
// when missing with mode 0600, never removed: removing a lock file lets two
// runs lock two different files). A run holds it from before it reads the
// state until it exits, so runs against one state file happen one after
// the other. The lock file must be a regular file (not a link), owned by
// the running user or root, with no permission for group or others;
// anything else is refused before the lock is taken. A run waits for the
// lock at most its lock wait (defaultLockWait unless given), then gives up
// naming the process that holds it when /proc/locks shows it.
//
// The rule a release must pass: a higher volg than the state's, or the same
// volg with the same sha256 (the same release again, which is how a run
// interrupted between writing the state and renaming the package is
// finished: by running it again). A state file that exists but cannot be
// read, or is not a regular file (a link, even a dangling one), refuses;
// so does one that belongs to a user other than the running one and root,
// or that group or others may write (the installer writes it 0644).
// Only an absent state file with the first-install option given is a first
// install, and it must name the series it binds the destination to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/temporaries.hpp"
#include "core/file.hpp"

struct stat;
#include "core/manifest.hpp"

namespace installer {

// The keys recorded for an index, at most: more vouching keys than this
// are not recorded (the first ones, in keyring order, are).
inline constexpr std::size_t maxRecordedIndexKeys = 32;

// The nine lines at their longest (19-digit volgs, 52-character names and
// series, 32 keys of 43 characters) take 1,832 bytes; version 5's file line
// adds at most 126 (six numbers of 20 digits).
inline constexpr std::size_t maxStateBytes = 2048;

// The release index a state accepted last.
struct AcceptedIndex {
    std::string naam;
    std::int64_t volg = 0;
    std::string sha256;
    // The keys that vouched for it (their text); empty when the state was
    // written before they were recorded (version 3).
    std::vector<std::string> keys;
    bool operator==(const AcceptedIndex&) const = default;
};

// "KEY KEY ...", and back; absent when `text` is not one to
// maxRecordedIndexKeys keys.
std::string indexKeysText(const std::vector<std::string>& keys);
std::optional<std::vector<std::string>> indexKeysIn(std::string_view text);

// Long enough for another run to copy, hash and sync a large package; short
// enough that a stuck or hostile holder cannot hold a scheduled run for ever.
inline constexpr std::chrono::seconds defaultLockWait{120};
inline constexpr std::chrono::seconds maxLockWait{86400};

// Takes the flock on `fd` (the lock file, or a directory; `lock` is its
// fstat), waiting at most `wait` for a run that holds it; then throws
// Failure (busy) naming `shown` ("lock file 'PATH'", "cache directory
// 'PATH'"), the holder when /proc/locks shows it, whose run it is
// (`heldFor`: "on this state", "using the cache") and how to wait longer.
// When it must wait and stderr is a terminal, it says so once first.
void lockWithin(int fd, const struct stat& lock, std::chrono::seconds wait,
                const std::string& shown, std::string_view heldFor = "on this state");

// How a run that gave up waiting is told to wait longer: install's
// "wait longer with --lock-wait SECONDS" unless a command that takes the
// wait from elsewhere (update: lock-wait in its configuration) says so.
void setLockWaitAdvice(std::string advice);

// A destination's file as update last hashed it (version 5's file line).
struct InstalledFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::int64_t hashedAt = 0;  // seconds since the epoch
    // The same file, unchanged: all but hashedAt equal.
    bool sameFile(const InstalledFile& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator==(const InstalledFile&) const = default;
};

// The identity of the file `info` describes, hashed at `hashedAt`.
InstalledFile installedFileOf(const struct stat& info, std::int64_t hashedAt);

struct InstalledRelease {
    std::int64_t volg = 0;
    std::string sha256;
    std::string naam;                    // empty in a version 1 state
    std::string series;                  // empty in a version 1 state
    std::optional<AcceptedIndex> index;  // only in a version 3 state
    std::optional<InstalledFile> file;   // only in a version 5 state
};

std::string stateText(const InstalledRelease& release);

// The release `text` records; throws Failure naming `shownPath`'s rule.
InstalledRelease parseState(std::string_view text, const std::string& shownPath);

// The state file at `path`, locked for the life of this object.
class LockedState {
public:
    // Opens the state's directory and takes the lock, waiting at most
    // `lockWait` for a run that holds it. When neither the state nor its
    // lock exists, `beforeANewLock` runs first: a run it refuses (a
    // mistyped state path) leaves no lock file behind. Throws Failure when
    // either cannot be done.
    LockedState(const std::string& path, std::chrono::seconds lockWait,
                const std::function<void()>& beforeANewLock = {});

    // The last release installed, or absent when there is certainly none:
    // the state file does not exist. Throws Failure for anything else.
    std::optional<InstalledRelease> read() const;

    // Replaces the state durably: when this returns, a crash keeps it.
    void write(const InstalledRelease& release) const;

    // The file's bytes (at most `maxBytes`) after read()'s checks (a
    // regular file, not a link, owned by this user or root, written by no
    // other), or absent when it does not exist; and its durable
    // replacement. For a record other than a state kept under the same rules.
    std::optional<std::string> readText(std::size_t maxBytes) const;
    void writeText(const std::string& text) const;

    const std::string& path() const { return path_; }

    // write() in the steps of a grouped commit (install/install.hpp,
    // commitReleases): the new state written beside the state under a
    // temporary name with its mode, not yet durable (the caller syncs it);
    // then, once durable, renamed over the state. The state's directory is
    // the caller's to sync.
    std::unique_ptr<cli::TemporaryFileAt> stage(const InstalledRelease& release) const;
    void putInPlace(cli::TemporaryFileAt& staged) const;
    int directoryFd() const { return directoryFd_.get(); }
    const std::string& directory() const { return directory_; }

    // Whether `name` in the open directory `directoryFd` is the state file
    // or its lock: installing a package there would destroy the record
    // that guards against downgrades.
    bool isOwnFile(int directoryFd, const std::string& name) const;

private:
    std::string path_;
    std::string directory_;
    std::string name_;
    mv::Descriptor directoryFd_;
    mv::Descriptor lockFd_;
};

// The state file at `path` read without its lock (for a look that changes
// nothing: update's dry run and status): the same checks as
// LockedState::read(); absent when it does not exist. A state is replaced
// by a rename, so what is read is whole.
std::optional<InstalledRelease> readStateUnlocked(const std::string& path);
// The same for another record kept under a state's rules (readText).
std::optional<std::string> readUnlockedText(const std::string& path, std::size_t maxBytes);

// When a destination's state was last written (the state's modification
// time: the install of the release it records), and when a run of update
// last found the destination current or installed it: the modification
// time of STATE.lock, which update sets then (markFoundCurrent) and a new
// lock starts at the epoch, read as never. Absent when not known.
struct StateTimes {
    std::optional<std::int64_t> written;
    std::optional<std::int64_t> foundCurrent;
};
StateTimes stateTimes(const std::string& path);
void markFoundCurrent(const std::string& path, std::int64_t at);

// What the command line says about the destination and its state.
struct InstallRequest {
    bool firstInstall = false;           // --first-install
    bool replaceExisting = false;        // --replace-existing
    std::string series;                  // --series, empty when not given
    std::string rebindSeries;            // --rebind-series, empty when not given
    std::optional<AcceptedIndex> index;  // the index --index presented, if any
    // Whether the index the state recorded still binds this install: not
    // when a key that vouched for it is gone from the keyring in force.
    // Unset: it binds.
    std::function<bool(const AcceptedIndex&)> stillBinds;
    bool destinationExists = false;
    std::string destinationPath;
    std::string statePath;
};

// What a run without a state may do: only a first install (--first-install)
// that names its series (--series), and that replaces an existing
// destination only when told (--replace-existing), so that a mistyped state
// path never downgrades what is installed, and no destination is bound to
// one file name by default. Throws Failure, naming the state file and the
// mend, for anything else; `naam` is the release's, for the suggested
// series.
void requireAllowedWithoutState(const InstallRequest& request, const std::string& naam);

// The state to write when `manifest` is installed over `last` (the state's
// content, absent when there is no state file), or absent when it is the
// same release again and the state needs no change. Throws Failure, naming
// the state file and the rule, when it may not be installed: not in the
// series the state binds (or, with --rebind-series, the new series does not
// hold the release recorded), older, or a used volg for other bytes;
// without a state, unless requireAllowedWithoutState allows it; without an
// index where the state accepted one, or with an index older than the
// state's (or another under its volg, or another naam).
std::optional<InstalledRelease> nextState(const std::optional<InstalledRelease>& last,
                                          const mv::Manifest& manifest,
                                          const InstallRequest& request);

}  // namespace installer
