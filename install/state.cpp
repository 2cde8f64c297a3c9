#include "install/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/ownership.hpp"
#include "cli/release_index.hpp"
#include "cli/series.hpp"
#include "cli/temporaries.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;
using cli::withErrno;

using cli::countIn;
using cli::foreignOwner;
using cli::modeText;

constexpr std::string_view header = "manifest-install state 2";
constexpr std::string_view headerVersion1 = "manifest-install state 1";
constexpr std::string_view headerVersion3 = "manifest-install state 3";
constexpr std::string_view headerVersion4 = "manifest-install state 4";
constexpr std::string_view headerVersion5 = "manifest-install state 5";

std::int64_t nanoseconds(const struct timespec& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// "file DEV INO SIZE MTIME_NS CTIME_NS HASHED_AT", and back.
std::string fileLine(const InstalledFile& file) {
    return "file " + std::to_string(file.device) + " " + std::to_string(file.inode) + " " +
           std::to_string(file.size) + " " + std::to_string(file.modifiedNs) + " " +
           std::to_string(file.changedNs) + " " + std::to_string(file.hashedAt) + "\n";
}

std::optional<InstalledFile> fileIn(std::string_view line) {
    if (!line.starts_with("file ")) return std::nullopt;
    const auto words = mv::splitAt(line.substr(5), ' ');
    if (words.size() != 6) return std::nullopt;
    std::uint64_t numbers[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const auto word = words[i];
        const auto end = word.data() + word.size();
        if (word.empty() || (word.size() > 1 && word[0] == '0')) return std::nullopt;
        const auto [stop, error] = std::from_chars(word.data(), end, numbers[i]);
        if (error != std::errc() || stop != end) return std::nullopt;  // past 2^64-1 too
    }
    const auto signedOf = [](std::uint64_t value) -> std::optional<std::int64_t> {
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    };
    const auto modified = signedOf(numbers[3]), changed = signedOf(numbers[4]),
               hashed = signedOf(numbers[5]);
    if (!modified || !changed || !hashed) return std::nullopt;
    return InstalledFile{numbers[0], numbers[1], numbers[2], *modified, *changed, *hashed};
}

// The index lines of a version 3 state, lines[5] to lines[7].
std::optional<AcceptedIndex> indexIn(const std::vector<std::string_view>& lines) {
    const auto field = [&](std::size_t at,
                           std::string_view key) -> std::optional<std::string_view> {
        const std::string prefix = std::string(key) + " ";
        if (!lines[at].starts_with(prefix)) return std::nullopt;
        return lines[at].substr(prefix.size());
    };
    const auto naam = field(5, "index-naam");
    const auto volg = field(6, "index-volg");
    const auto sha256 = field(7, "index-sha256");
    if (!naam || !volg || !sha256 || !mv::naamFits(*naam) || !countIn(*volg) ||
        !mv::sha256Fits(*sha256)) {
        return std::nullopt;
    }
    return AcceptedIndex{std::string(*naam), *countIn(*volg), std::string(*sha256), {}};
}

// Who holds the flock on the file `lock` describes, as /proc/locks shows it
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters' lines carry
// "->"); empty when that cannot be seen from here.
std::string holderOf(const struct stat& lock) {
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(lock.st_dev), minor(lock.st_dev),
                  static_cast<unsigned long long>(lock.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode, pid, where;
        words >> number >> kind >> advisory >> mode >> pid >> where;
        if (kind != "FLOCK" || where != wanted) continue;
        std::ifstream commFile("/proc/" + pid + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        return "process " + pid + (comm.empty() ? "" : " (" + quote(comm) + ")");
    }
    return "";
}

// The lock decides for every run on the state: a lock file another user
// could open (its owner, or anyone through its mode) lets that user hold
// every install back, and anything but a regular file is not a lock.
void requireSafeLock(const struct stat& lock, const std::string& shown) {
    if (!S_ISREG(lock.st_mode)) {
        throw Failure("lock file " + shown + " is not a regular file; remove it (rm " + shown +
                      ") and run again: the next run creates it anew");
    }
    if (const std::string owner = foreignOwner(lock); !owner.empty()) {
        throw Failure("lock file " + shown + " " + owner +
                      ", and that user could hold back every install; when no install runs, "
                      "remove it (rm " +
                      shown + ") and run again");
    }
    if ((lock.st_mode & 077) != 0) {
        throw Failure("lock file " + shown + " has mode " + modeText(lock.st_mode) +
                      ": other users can open it and hold back every install; make it private "
                      "with: chmod 600 " +
                      shown);
    }
}

// The state decides what may be installed: one another user wrote (planted
// in a shared directory before the first install) or may change could
// bind the destination to a wider series, or to a volg that refuses every
// release. It is read by all (the installer writes it 0644), never written
// by others.
void requireSafeState(const struct stat& state, const std::string& shown) {
    if (!S_ISREG(state.st_mode)) throw Failure("state file " + shown + " is not a regular file");
    if (const std::string owner = foreignOwner(state); !owner.empty()) {
        throw Failure("state file " + shown + " " + owner +
                      ": another user may have put it there. If this installation did not "
                      "write it, remove it (rm " +
                      shown +
                      ") and install again with --first-install; if it did, give it to this "
                      "user (chown " +
                      std::to_string(::geteuid()) + " " + shown + ")");
    }
    if ((state.st_mode & 022) != 0) {
        throw Failure("state file " + shown + " has mode " + modeText(state.st_mode) +
                      ": other users can change what may be installed; check what it records, "
                      "then let only its owner write it: chmod go-w " +
                      shown);
    }
}

}  // namespace

namespace {

// How a run waiting too long is told to wait longer (setLockWaitAdvice).
std::string& lockWaitAdvice() {
    static std::string advice = "wait longer with --lock-wait SECONDS";
    return advice;
}

// Said once on a terminal, as the wait begins: a run that waits in silence
// looks hung.
void sayWaiting(const std::string& shown, std::chrono::seconds wait, const struct stat& lock) {
    if (wait.count() == 0 || ::isatty(STDERR_FILENO) != 1) return;
    const std::string holder = holderOf(lock);
    const std::string line = "manifest-install: waiting up to " + std::to_string(wait.count()) +
                             " seconds for the " + shown + ", held by another run" +
                             (holder.empty() ? std::string() : " (" + holder + ")") + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void setLockWaitAdvice(std::string advice) {
    lockWaitAdvice() = std::move(advice);
}

void lockWithin(int fd, const struct stat& lock, std::chrono::seconds wait,
                const std::string& shown, std::string_view heldFor) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    bool told = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw Failure(withErrno("cannot lock the " + shown));
        if (!told) {
            sayWaiting(shown, wait, lock);
            told = true;
        }
        const auto now = clock::now();
        if (now >= deadline) {
            const std::string holder = holderOf(lock);
            throw Failure(
                cli::reason::busy,
                shown + " is still held after " + std::to_string(wait.count()) + " seconds, by " +
                    (holder.empty() ? "a process that cannot be seen from here" : holder) +
                    "; another run " + std::string(heldFor) +
                    " is in progress: try again later, or " + lockWaitAdvice());
        }
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

std::string indexKeysText(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : " ") + key;
    return text;
}

std::optional<std::vector<std::string>> indexKeysIn(std::string_view text) {
    std::vector<std::string> keys;
    for (const auto word : mv::splitAt(text, ' ')) {
        // 32 bytes as base64url without padding.
        if (word.size() != 43 ||
            word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm"
                                   "nopqrstuvwxyz0123456789-_") != std::string_view::npos) {
            return std::nullopt;
        }
        keys.emplace_back(word);
    }
    if (keys.empty() || keys.size() > maxRecordedIndexKeys) return std::nullopt;
    return keys;
}

InstalledFile installedFileOf(const struct stat& info, std::int64_t hashedAt) {
    return {static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            nanoseconds(info.st_mtim),
            nanoseconds(info.st_ctim),
            hashedAt};
}

std::string stateText(const InstalledRelease& release) {
    const auto& index = release.index;
    const std::string_view first = release.file          ? headerVersion5
                                   : !index              ? header
                                   : index->keys.empty() ? headerVersion3
                                                         : headerVersion4;
    std::string text = std::string(first) + "\nvolg " + std::to_string(release.volg) + "\nsha256 " +
                       release.sha256 + "\nnaam " + release.naam + "\nseries " + release.series +
                       "\n";
    if (index) {
        text += "index-naam " + index->naam + "\nindex-volg " + std::to_string(index->volg) +
                "\nindex-sha256 " + index->sha256 + "\n";
        if (!index->keys.empty()) text += "index-keys " + indexKeysText(index->keys) + "\n";
    }
    if (release.file) text += fileLine(*release.file);
    return text;
}

InstalledRelease parseState(std::string_view text, const std::string& shownPath) {
    const auto refuse = [&](const std::string& rule) -> InstalledRelease {
        throw Failure("state file " + shownPath + " " + rule);
    };
    if (!mv::isUtf8(text)) return refuse("is not UTF-8 text");
    if (text.starts_with(std::string(headerVersion5) + "\n")) {
        // Version 2, 3 or 4 with their own header, and the file line last.
        auto lines = mv::splitAt(text, '\n');
        const std::size_t count = lines.size();
        const auto file = count >= 3 ? fileIn(lines[count - 2]) : std::nullopt;
        if (!file || !lines.back().empty()) {
            return refuse(
                "is of version 5 but its last line is not 'file DEV INO SIZE MTIME_NS "
                "CTIME_NS HASHED_AT'");
        }
        const std::string_view body =
            text.substr(headerVersion5.size(),
                        text.size() - headerVersion5.size() - lines[count - 2].size() - 1);
        const std::string_view inner = count == 7    ? header
                                       : count == 10 ? headerVersion3
                                       : count == 11 ? headerVersion4
                                                     : headerVersion1;  // refused below
        InstalledRelease release = parseState(std::string(inner) + std::string(body), shownPath);
        if (release.naam.empty()) return refuse("is of version 5 but holds version 1's lines");
        release.file = file;
        return release;
    }
    const auto lines = mv::splitAt(text, '\n');
    const bool version1 = lines.size() == 4 && lines[0] == headerVersion1;
    const bool version2 = lines.size() == 6 && lines[0] == header;
    const bool version4 = lines.size() == 10 && lines[0] == headerVersion4;
    const bool version3 = (lines.size() == 9 && lines[0] == headerVersion3) || version4;
    if (!(version1 || version2 || version3) || !lines.back().empty()) {
        return refuse("is not a state file (five lines: '" + std::string(header) +
                      "', 'volg N', 'sha256 HEX', 'naam NAAM', 'series PATTERN'; version 3, "
                      "the same with 'state 3' and 'index-naam NAAM', 'index-volg N', "
                      "'index-sha256 HEX'; version 4, version 3's with 'state 4' and "
                      "'index-keys KEY...'; or version 1, the first three with 'state 1')");
    }
    InstalledRelease release;
    const auto volg = lines[1].starts_with("volg ") ? countIn(lines[1].substr(5)) : std::nullopt;
    if (!volg) return refuse("line 2 is not 'volg N' with N from 1 to 2^63-1");
    release.volg = *volg;
    if (!lines[2].starts_with("sha256 ") || !mv::sha256Fits(lines[2].substr(7))) {
        return refuse("line 3 is not 'sha256 HEX' with 64 lowercase hex digits");
    }
    release.sha256 = std::string(lines[2].substr(7));
    if (version1) return release;
    if (!lines[3].starts_with("naam ") || !mv::naamFits(lines[3].substr(5))) {
        return refuse("line 4 is not 'naam NAAM' with a package name");
    }
    release.naam = std::string(lines[3].substr(5));
    if (!lines[4].starts_with("series ") || !seriesProblem(lines[4].substr(7)).empty() ||
        !inSeries(release.naam, lines[4].substr(7))) {
        return refuse("line 5 is not 'series PATTERN' with a pattern that its naam fits");
    }
    release.series = std::string(lines[4].substr(7));
    if (version3) {
        release.index = indexIn(lines);
        if (!release.index) {
            return refuse(
                "lines 6 to 8 are not 'index-naam NAAM', 'index-volg N', "
                "'index-sha256 HEX'");
        }
        if (version4) {
            const auto keys = lines[8].starts_with("index-keys ") ? indexKeysIn(lines[8].substr(11))
                                                                  : std::nullopt;
            if (!keys) {
                return refuse("line 9 is not 'index-keys KEY...' with one to " +
                              std::to_string(maxRecordedIndexKeys) + " keys");
            }
            release.index->keys = *keys;
        }
    }
    return release;
}

LockedState::LockedState(const std::string& path, std::chrono::seconds lockWait,
                         const std::function<void()>& beforeANewLock)
    : path_(path), directory_(cli::directoryOf(path)), name_(cli::baseName(path)) {
    if (name_.empty() || name_ == "." || name_ == "..") {
        throw Failure("state file " + quote(path) + " does not name a file");
    }
    directoryFd_ = cli::openDirectory(directory_, "state directory");
    const std::string lockName = name_ + ".lock";
    const std::string shownLock = quote(cli::pathIn(directory_, lockName));
    // Read-only is enough for flock, and lets an existing lock file be used
    // on a file system mounted read-only: the refusal then comes where the
    // state is written, with the package not yet installed.
    // O_NONBLOCK: a FIFO in the lock's place opens at once and is refused.
    constexpr int lockFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    lockFd_ = mv::Descriptor(::openat(directoryFd_.get(), lockName.c_str(), lockFlags));
    if (!lockFd_.valid() && errno == ENOENT) {
        struct stat state;
        if (beforeANewLock &&
            ::fstatat(directoryFd_.get(), name_.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            beforeANewLock();
        }
        lockFd_ = mv::Descriptor(
            ::openat(directoryFd_.get(), lockName.c_str(), lockFlags | O_CREAT, 0600));
        // A new lock's modification time is the epoch: update sets it to the
        // time a run found the destination current or installed it
        // (markFoundCurrent), which a lock made by any other run is not.
        if (lockFd_.valid()) {
            const struct timespec never[2] = {{0, UTIME_OMIT}, {0, 0}};
            ::futimens(lockFd_.get(), never);
        }
    }
    if (!lockFd_.valid()) {
        if (errno == ELOOP) {
            throw Failure("lock file " + shownLock + " is a symbolic link; remove it (rm " +
                          shownLock + ") and run again: the next run creates it anew");
        }
        if (errno == EACCES || errno == EPERM) {
            throw Failure(cli::reason::config,
                          withErrno("cannot open the lock file " + shownLock) +
                              ": this run lacks permission; run it as the user who owns the "
                              "state (root for update's service)");
        }
        throw Failure(withErrno("cannot open the lock file " + shownLock));
    }
    struct stat lock;
    if (::fstat(lockFd_.get(), &lock) != 0) {
        throw Failure(withErrno("cannot examine the lock file " + shownLock));
    }
    requireSafeLock(lock, shownLock);
    lockWithin(lockFd_.get(), lock, lockWait, "lock file " + shownLock);
    // What a killed run left while it replaced the state (or the state of
    // another destination in this directory: the directory is listed once
    // per run).
    cli::removeStaleTemporariesOnce(directoryFd_.get(), ".manifest-new-");
}

std::optional<InstalledRelease> LockedState::read() const {
    const auto text = readText(maxStateBytes);
    if (!text) return std::nullopt;
    return parseState(*text, quote(path_));
}

namespace {

// The file `name` in the open directory `directoryFd` (`path` as messages
// show it), after a state's checks: a regular file, not a link, owned by
// this user or root, written by no other; absent when it does not exist.
std::optional<std::string> readSafeText(int directoryFd, const std::string& name,
                                        const std::string& path, std::size_t maxBytes) {
    const std::string shown = quote(path);
    // O_NOFOLLOW: a link, dangling or not, is refused rather than taken for
    // a missing file or followed somewhere another user chose.
    const mv::Descriptor fd(::openat(directoryFd, name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw Failure("state file " + shown + " is a symbolic link");
        throw Failure(withErrno("cannot open the state file " + shown));
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        throw Failure(withErrno("cannot examine the state file " + shown));
    }
    requireSafeState(info, shown);
    auto text = mv::readBounded(fd.get(), maxBytes);
    if (!text) throw Failure(withErrno("cannot read the state file " + shown));
    if (text->size() > maxBytes) {
        throw Failure("state file " + shown + " is larger than " + std::to_string(maxBytes) +
                      " bytes");
    }
    return text;
}

}  // namespace

std::optional<std::string> LockedState::readText(std::size_t maxBytes) const {
    return readSafeText(directoryFd_.get(), name_, path_, maxBytes);
}

std::optional<std::string> readUnlockedText(const std::string& path, std::size_t maxBytes) {
    const std::string name = cli::baseName(path);
    if (name.empty() || name == "." || name == "..") {
        throw Failure("state file " + quote(path) + " does not name a file");
    }
    const mv::Descriptor directory = cli::openDirectory(cli::directoryOf(path), "state directory");
    return readSafeText(directory.get(), name, path, maxBytes);
}

std::optional<InstalledRelease> readStateUnlocked(const std::string& path) {
    const auto text = readUnlockedText(path, maxStateBytes);
    if (!text) return std::nullopt;
    return parseState(*text, quote(path));
}

StateTimes stateTimes(const std::string& path) {
    StateTimes times;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) times.written = info.st_mtim.tv_sec;
    if (::lstat((path + ".lock").c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mtim.tv_sec != 0 || info.st_mtim.tv_nsec != 0)) {
        times.foundCurrent = info.st_mtim.tv_sec;
    }
    return times;
}

void markFoundCurrent(const std::string& path, std::int64_t at) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(at), 0}};
    // A lock this user may not touch (root's, for a run as another user)
    // keeps its time: the status then says when a run last could.
    ::utimensat(AT_FDCWD, (path + ".lock").c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool LockedState::isOwnFile(int directoryFd, const std::string& name) const {
    struct stat mine, theirs;
    if (::fstat(directoryFd_.get(), &mine) != 0 || ::fstat(directoryFd, &theirs) != 0) {
        return true;  // cannot tell: take the careful answer
    }
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino &&
           (name == name_ || name == name_ + ".lock");
}

void LockedState::write(const InstalledRelease& release) const {
    writeText(stateText(release));
}

void LockedState::writeText(const std::string& text) const {
    cli::replaceFileAt(directoryFd_.get(), directory_, name_, text, 0644);
}

std::unique_ptr<cli::TemporaryFileAt> LockedState::stage(const InstalledRelease& release) const {
    auto staged =
        std::make_unique<cli::TemporaryFileAt>(directoryFd_.get(), directory_, ".manifest-new-");
    cli::writeWhole(staged->fd(), stateText(release), staged->shownName());
    staged->setMode(0644);
    return staged;
}

void LockedState::putInPlace(cli::TemporaryFileAt& staged) const {
    staged.renameTo(name_);
}

void requireAllowedWithoutState(const InstallRequest& request, const std::string& naam) {
    const std::string shown = "state file " + quote(request.statePath);
    if (request.destinationExists && !request.replaceExisting) {
        throw Failure(shown + " does not exist, but the destination " +
                      quote(request.destinationPath) +
                      " does: is the state's path right? Without its state, what is "
                      "installed there is not replaced; only a file put there by hand is, with "
                      "--first-install --replace-existing (update: replace-existing on the "
                      "destination's line)");
    }
    if (!request.firstInstall) {
        throw Failure(shown + " does not exist; give --first-install if nothing was installed yet");
    }
    if (!request.rebindSeries.empty()) {
        throw Failure(shown +
                      " does not exist: --rebind-series changes the series a state binds; a "
                      "first install names its series with --series");
    }
    if (request.series.empty()) {
        const std::string suggested = suggestedSeries(naam);
        throw Failure(shown + " does not exist, and a first install binds " +
                      quote(request.destinationPath) +
                      " to the package series that may replace it: give --series " +
                      (suggested.empty() ? std::string("PATTERN (e.g. 'TARQ-OS-name-*.pkg')")
                                         : quote(suggested) + " for every release of " +
                                               quote(suggested.substr(0, suggested.find("-*")))) +
                      ", or --series " + quote(naam) + " for this file name alone");
    }
}

namespace {

// The series the release may be installed under: the state's, or the one
// --rebind-series gives it, which must hold the release the state records;
// with a version 1 state, --series, once.
std::string seriesOf(const InstalledRelease& last, const mv::Manifest& manifest,
                     const InstallRequest& request) {
    const std::string shown = "state file " + quote(request.statePath);
    const bool bound = !last.series.empty();
    if (!request.rebindSeries.empty()) {
        const std::string& series = request.rebindSeries;
        if (!last.naam.empty() && !inSeries(last.naam, series)) {
            throw Failure(shown + " records " + quote(last.naam) + ", which the series " +
                          quote(series) +
                          " does not hold: a destination is rebound only to a series that "
                          "holds what is installed");
        }
        return series;
    }
    if (bound && !request.series.empty() && request.series != last.series) {
        throw Failure(cli::reason::series,
                      shown + " binds the destination to the series " + quote(last.series) +
                          ", not " + quote(request.series) +
                          "; a destination keeps its series (to change it on purpose, give "
                          "--rebind-series " +
                          quote(request.series) + " instead)");
    }
    if (bound) return last.series;
    if (request.series.empty()) {
        const std::string suggested = suggestedSeries(manifest.naam);
        throw Failure(shown +
                      " is of version 1 and binds the destination to no package series; "
                      "give --series PATTERN (e.g. " +
                      quote(suggested.empty() ? manifest.naam : suggested) + ") once to bind it");
    }
    return request.series;
}

// The index the next state records: the one presented, when the state
// accepted none or it is not older than the state's; the state's when none
// is presented and it accepted none (nothing).
std::optional<AcceptedIndex> nextIndex(const std::optional<InstalledRelease>& last,
                                       const InstallRequest& request) {
    const std::string shown = "state file " + quote(request.statePath);
    const auto* accepted = last && last->index ? &*last->index : nullptr;
    const auto& presented = request.index;
    if (accepted && presented && request.stillBinds && !request.stillBinds(*accepted)) {
        // A key that vouched for it is gone: the record is no longer
        // evidence of an index the publisher made.
        return presented;
    }
    if (!accepted) return presented;
    const std::string acceptedText = "the index " + quote(accepted->naam) + " at volg " +
                                     std::to_string(accepted->volg) + " (sha256 " +
                                     accepted->sha256 + ")";
    if (!presented) {
        throw Failure(shown + " accepted " + acceptedText +
                      "; every install after it needs a current index: give --index and "
                      "--index-file");
    }
    if (presented->naam != accepted->naam) {
        throw Failure(shown + " accepted " + acceptedText + ", not an index named " +
                      quote(presented->naam) + "; a state keeps its index");
    }
    if (presented->volg == accepted->volg && presented->sha256 != accepted->sha256) {
        throw Failure(cli::reason::olderIndex,
                      shown + " accepted " + acceptedText + "; volg " +
                          std::to_string(presented->volg) +
                          " with another sha256 is a different index under a used volg");
    }
    if (presented->volg < accepted->volg) {
        throw Failure(cli::reason::olderIndex, shown + " accepted " + acceptedText +
                                                   "; the index's volg " +
                                                   std::to_string(presented->volg) +
                                                   " is older: a mirror replaying an old index");
    }
    return presented;
}

}  // namespace

std::optional<InstalledRelease> nextState(const std::optional<InstalledRelease>& last,
                                          const mv::Manifest& manifest,
                                          const InstallRequest& request) {
    const std::string shown = "state file " + quote(request.statePath);
    if (!last) requireAllowedWithoutState(request, manifest.naam);
    const std::string series = last ? seriesOf(*last, manifest, request) : request.series;
    if (!inSeries(manifest.naam, series)) {
        throw Failure(cli::reason::series, shown + " binds " + quote(request.destinationPath) +
                                               " to the series " + quote(series) + ", which " +
                                               quote(manifest.naam) +
                                               " is not in: another package never replaces it");
    }
    const InstalledRelease next{manifest.volg, manifest.sha256,          manifest.naam,
                                series,        nextIndex(last, request), std::nullopt};
    if (!last || manifest.volg > last->volg) return next;
    if (manifest.volg == last->volg && manifest.sha256 == last->sha256) {
        // The same release: the state changes only to become version 2, to
        // take a new series or to record a newer index.
        if (next.series != last->series || next.index != last->index) return next;
        return std::nullopt;
    }
    const std::string installed =
        "volg " + std::to_string(last->volg) + " (sha256 " + last->sha256 + ")";
    if (manifest.volg == last->volg) {
        throw Failure(cli::reason::rollback,
                      shown + " records " + installed + "; volg " + std::to_string(manifest.volg) +
                          " with another sha256 is a different release under a used volg");
    }
    throw Failure(cli::reason::rollback, shown + " records " + installed + "; volg " +
                                             std::to_string(manifest.volg) +
                                             " is older: a downgrade or a replay");
}

}  // namespace installer
