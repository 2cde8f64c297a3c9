#include "sign/registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "cli/ownership.hpp"
#include "core/file.hpp"
#include "core/text.hpp"

namespace sign {
namespace {

using cli::Failure;
using cli::quote;

constexpr std::string_view header = "manifest-sign-series 1";

// `path` as a directory, made with mode 0700 when missing.
void makePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Failure(
            cli::withErrno("cannot create the directory " + quote(path) +
                           " for the signer's files; give the ledger with --ledger FILE"));
    }
}

// What another user could do with the records: remove a key's series
// record, and with it the refusal of a run that forgot --ledger.
constexpr std::string_view exposed =
    "could remove or change a key's series record, and so switch off the refusal of a run that "
    "forgot --ledger";

// The records directory is trusted only when it is this user's (or root's)
// and no other user can write it: the rule of the installer's state.
void requirePrivateRecords(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;  // made private by the first record
        throw Failure(cli::withErrno("cannot examine the records directory " + quote(path)));
    }
    const std::string shown = "records directory " + quote(path);
    if (!S_ISDIR(info.st_mode)) {
        throw Failure(shown + " is not a directory; move it away (mv " + quote(path) + " " +
                      quote(path + ".moved") + ") and run again: the next run makes it anew");
    }
    if (const std::string owner = cli::foreignOwner(info); !owner.empty()) {
        throw Failure(shown + " " + owner + ", and that user " + std::string(exposed) +
                      "; if it is this user's, give it back (chown " + std::to_string(::geteuid()) +
                      " " + quote(path) + "), else move it away (mv " + quote(path) + " " +
                      quote(path + ".untrusted") +
                      ") and run again: the next run makes a private one");
    }
    if ((info.st_mode & 022) != 0) {
        throw Failure(shown + " has mode " + cli::modeText(info.st_mode) + ": other users " +
                      std::string(exposed) + "; make it private with: chmod 700 " + quote(path) +
                      ", then check that each PUBKEY.series in it still names its series' "
                      "ledger");
    }
}

std::optional<std::string> recordPath(const std::string& keyText, bool make) {
    const auto directory = configDirectory(make);
    if (!directory) return std::nullopt;
    // Key text is base64url: safe as a file name.
    return *directory + "/" + keyText + ".series";
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A ledger that holds a series: it exists and is not empty (a ledger is
// written only with its series' first signature).
bool holdsASeries(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        throw Failure(cli::withErrno("cannot resolve the ledger's path " + quote(path)));
    }
    return resolved;
}

}  // namespace

std::optional<std::string> configDirectory(bool make) {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        config = std::string(home) + "/.config";
    } else {
        return std::nullopt;
    }
    if (make) {
        makePrivateDirectory(config);
        makePrivateDirectory(config + "/manifest-sign");
    }
    requirePrivateRecords(config + "/manifest-sign");
    return config + "/manifest-sign";
}

std::vector<std::string> seriesOf(const std::string& keyText) {
    std::vector<std::string> ledgers;
    const auto path = recordPath(keyText, false);
    if (!path) return ledgers;
    const mv::Descriptor fd(
        ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) return ledgers;
    const std::string name = cli::named("series record", *path);
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        throw Failure(cli::withErrno("cannot open the " + name) +
                      (errno == ELOOP ? " (a symbolic link is never taken for a record)" : ""));
    }
    // The same rule as the directory's: a record put there by another user,
    // or open to others, while the directory was, is not the key's record.
    const std::string mend = "; remove it (rm " + quote(*path) +
                             "): the next run with the series' --ledger records it again";
    if (!S_ISREG(info.st_mode)) throw Failure(name + " is not a regular file" + mend);
    if (const std::string owner = cli::foreignOwner(info); !owner.empty()) {
        throw Failure(name + " " + owner + mend);
    }
    if ((info.st_mode & 022) != 0) {
        throw Failure(name + " has mode " + cli::modeText(info.st_mode) +
                      ": other users can change it" + mend);
    }
    const std::string text = cli::readWhole(fd.get(), maxRegistryBytes, name);
    const auto lines = mv::splitAt(text, '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool last = i + 1 == lines.size();
        if (last && line.empty()) break;
        const auto refuse = [&](const std::string& rule) {
            throw Failure(name + " line " + std::to_string(i + 1) + ": " + rule +
                          "; mend the line or move the file away");
        };
        if (last) refuse("cut short (no line feed at its end)");
        if (i == 0) {
            if (line != header) refuse("not '" + std::string(header) + "'");
            continue;
        }
        if (!line.starts_with('/') || !mv::isUtf8(line)) refuse("not an absolute path");
        ledgers.emplace_back(line);
    }
    return ledgers;
}

std::vector<std::string> recordedKeys() {
    std::vector<std::string> keys;
    const auto directory = configDirectory(false);
    if (!directory) return keys;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory->c_str()), ::closedir);
    if (!listing) return keys;
    constexpr std::string_view suffix = ".series";
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        // Key text is 43 characters of base64url.
        if (name.size() == 43 + suffix.size() && name.ends_with(suffix)) {
            keys.emplace_back(name.substr(0, 43));
        }
    }
    return keys;
}

void requireTrustedRecords(const std::vector<std::string>& keyTexts) {
    configDirectory(false);
    for (const auto& key : keyTexts) seriesOf(key);
}

void recordSeries(const std::string& keyText, const std::string& ledgerPath) {
    try {
        const auto path = recordPath(keyText, true);
        if (!path) return;
        const std::string ledger = absolute(ledgerPath);
        if (ledger.find('\n') != std::string::npos) {
            throw Failure("the ledger's path " + quote(ledger) + " holds a line feed");
        }
        const auto known = seriesOf(keyText);
        for (const auto& recorded : known) {
            if (recorded == ledger) return;
        }
        const mv::Descriptor fd(
            ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) throw Failure(cli::withErrno("cannot open " + quote(*path)));
        // One write on a descriptor opened O_APPEND: the line lands whole.
        cli::writeWhole(
            fd.get(), (known.empty() ? std::string(header) + "\n" : std::string()) + ledger + "\n",
            quote(*path));
        if (::fsync(fd.get()) != 0) throw Failure(cli::withErrno("cannot sync " + quote(*path)));
    } catch (const Failure& failure) {
        cli::reportProblem("manifest-sign",
                           std::string("the key's series was not recorded: ") + failure.what());
    }
}

void requireSeriesOnPurpose(bool holdsSeries, const std::string& ledgerPath,
                            const std::vector<std::string>& keyTexts, bool newSeries) {
    if (holdsSeries) {
        if (newSeries) {
            throw Failure("--new-series: the ledger " + quote(ledgerPath) +
                          " already holds a series; give it without --new-series to sign in it");
        }
        return;
    }
    if (newSeries) return;
    for (const auto& key : keyTexts) {
        for (const auto& other : seriesOf(key)) {
            if (!holdsASeries(other) || sameFile(other, ledgerPath)) continue;
            throw Failure("the key " + key + " belongs to the series of the ledger " +
                          quote(other) + ", and the ledger " + quote(ledgerPath) +
                          " holds no series: signing would start a new series at volg 1, which "
                          "consumers of that series refuse as older; give --ledger " +
                          quote(other) + " (or --new-series to start a series here on purpose)");
        }
    }
}

}  // namespace sign
