// manifest-install mirror: every package of a mirror against its envelope,
// in the layout `manifest-sign sign --out-dir` writes (NAME and
// NAME.envelope). Envelopes are checked first, one by one (they are small);
// then the packages they admit are hashed together on all cores.
//
// Output, one line per package or stray envelope on stdout, sorted by name,
// tab-separated: STATUS NAME DETAIL, STATUS being ok, refused,
// missing-envelope or orphan-envelope, NAME always the package's name (for
// an orphan envelope, the package it names and that is missing); then one line
// "total ENTRIES PASSED FAILED". Exit status 0 only when nothing failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "cli/clock.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/hashing.hpp"
#include "cli/times.hpp"
#include "core/envelope.hpp"
#include "install/admission.hpp"
#include "install/commands.hpp"
#include "install/keyring.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

constexpr std::string_view envelopeSuffix = ".envelope";

struct Row {
    std::string status;
    std::string detail;
};

// The names in the open directory `directoryFd` that may be packages or
// envelopes: regular files, and symbolic links to regular files (judged
// when opened: only a link that stays inside the directory is followed).
// Names that begin with "." are left out: they are files still being
// written (the signer's and this program's temporary files) and never a
// package's name. Nothing is opened here, so no entry can hold the listing.
std::set<std::string> candidatesIn(int directoryFd, const std::string& directory) {
    mv::Descriptor own(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(
        own.valid() ? ::fdopendir(own.get()) : nullptr, ::closedir);
    if (!listing) throw Failure(cli::withErrno("cannot list the directory " + quote(directory)));
    own.release();  // closedir closes it now
    ::rewinddir(listing.get());
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name.starts_with('.') || ::fstatat(directoryFd, name.c_str(), &info, 0) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        names.insert(name);
    }
    return names;
}

bool isEnvelopeName(const std::string& name) {
    return name.size() > envelopeSuffix.size() && name.ends_with(envelopeSuffix);
}

// Names as the output shows them: as they are, unless cli::quote would
// escape a character of it (a tab, a line or paragraph separator, a
// bidirectional control, any other invisible character, a byte that is not
// text), which could break the line into fields that are not there or show
// another name; then quoted with escapes.
std::string shown(const std::string& name) {
    std::string quoted = quote(name);
    return quoted == "'" + name + "'" ? name : quoted;
}

class MirrorCheck {
public:
    MirrorCheck(const Keyring& keyring, std::string packageDir, std::string envelopeDir)
        : keyring_(keyring),
          at_(cli::now()),
          trusted_(trustedKeys(keyring, at_)),
          packageDir_(std::move(packageDir)),
          envelopeDir_(std::move(envelopeDir)),
          packageFd_(cli::openDirectory(packageDir_, "directory")),
          envelopeFd_(cli::openDirectory(envelopeDir_, "directory")) {}

    std::map<std::string, Row> run() {
        const auto packageFiles = candidatesIn(packageFd_.get(), packageDir_);
        const auto envelopeFiles = envelopeDir_ == packageDir_
                                       ? packageFiles
                                       : candidatesIn(envelopeFd_.get(), envelopeDir_);
        std::set<std::string> packages;
        for (const auto& name : packageFiles) {
            if (!isEnvelopeName(name)) packages.insert(name);
        }
        for (const auto& name : envelopeFiles) {
            if (!isEnvelopeName(name)) continue;
            const std::string package = name.substr(0, name.size() - envelopeSuffix.size());
            if (!packages.contains(package)) {
                rows_[package] = {"orphan-envelope", "no package " + quote(package) + " in " +
                                                         quote(packageDir_) + " for the envelope " +
                                                         quote(name)};
            }
        }
        for (const auto& package : packages) {
            if (!envelopeFiles.contains(package + std::string(envelopeSuffix))) {
                rows_[package] = {"missing-envelope",
                                  "no envelope " + quote(package + std::string(envelopeSuffix)) +
                                      " in " + quote(envelopeDir_)};
                continue;
            }
            admitEnvelope(package);
        }
        hashAdmitted();
        return std::move(rows_);
    }

private:
    void admitEnvelope(const std::string& package) {
        const std::string name = package + std::string(envelopeSuffix);
        const std::string envelopePath = envelopeDir_ + "/" + name;
        try {
            const mv::Descriptor envelope =
                cli::openInDirectory(envelopeFd_.get(), envelopeDir_, name, "envelope");
            Admitted admitted = admit(keyring_, trusted_, envelopePath,
                                      readEnvelope(envelope, envelopePath), package, at_);
            admitted_.emplace_back(package, std::move(admitted));
        } catch (const Failure& failure) {
            rows_[package] = {"refused", failure.what()};
        }
    }

    void hashAdmitted() {
        std::vector<std::string> paths;
        for (const auto& [package, admitted] : admitted_)
            paths.push_back(packageDir_ + "/" + package);
        const auto digests = cli::sha256OfFiles(paths, [this](const std::string& path) {
            return cli::openInDirectory(packageFd_.get(), packageDir_, cli::baseName(path),
                                        "package");
        });
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& [package, admitted] = admitted_[i];
            const auto& manifest = admitted.manifest;
            if (!digests[i].error.empty()) {
                rows_[package] = {"refused", digests[i].error};
            } else if (digests[i].sha256 != manifest.sha256) {
                rows_[package] = {"refused", "package " + quote(paths[i]) + " has SHA-256 " +
                                                 digests[i].sha256 + ", but its envelope says " +
                                                 manifest.sha256};
            } else {
                rows_[package] = {"ok", "volg " + std::to_string(manifest.volg) + ", signed by " +
                                            keyring_.nameOf(*admitted.key) + ", valid until " +
                                            cli::utcText(manifest.geldig_tot)};
            }
        }
    }

    const Keyring& keyring_;
    std::int64_t at_;
    std::vector<const TrustedKey*> trusted_;
    std::string packageDir_;
    std::string envelopeDir_;
    mv::Descriptor packageFd_;
    mv::Descriptor envelopeFd_;
    std::vector<std::pair<std::string, Admitted>> admitted_;
    std::map<std::string, Row> rows_;
};

int checkMirror(const cli::Options& options) {
    const std::string& packageDir = options.positionals()[0];
    const std::string* envelopeDir = options.optional("envelopes");
    const std::string* revoked = options.optional("revoked");
    const Keyring keyring = loadKeyring(options.required("keyring"), revoked ? *revoked : "");
    MirrorCheck check(keyring, packageDir, envelopeDir ? *envelopeDir : packageDir);
    const auto rows = check.run();
    std::string report;
    std::size_t passed = 0;
    for (const auto& [name, row] : rows) {
        if (row.status == "ok") ++passed;
        report += row.status + "\t" + shown(name) + "\t" + row.detail + "\n";
    }
    const std::size_t failed = rows.size() - passed;
    report += "total\t" + std::to_string(rows.size()) + "\t" + std::to_string(passed) + "\t" +
              std::to_string(failed) + "\n";
    cli::print(report);
    if (failed > 0) {
        throw Failure("mirror " + quote(packageDir) + ": " + std::to_string(failed) + " of " +
                      std::to_string(rows.size()) + " failed");
    }
    return 0;
}

}  // namespace

const cli::Command mirrorCommand{
    "mirror",
    {keyringOption, revokedOption, helpOption, {"envelopes", 0, true}},
    1,
    "usage: manifest-install mirror -k KEYRING [-r REVOKED] [--envelopes DIR] PACKAGE_DIR\n"
    "Checks every package NAME in PACKAGE_DIR against NAME.envelope (in DIR, or beside\n"
    "it): signed by a trusted key, naam, sha256 and geldig_tot. One tab-separated line\n"
    "per package on stdout (ok, refused, missing-envelope or orphan-envelope), then\n"
    "'total ENTRIES PASSED FAILED'. Exit status 0 only when every package passed.\n",
    checkMirror};

}  // namespace installer
