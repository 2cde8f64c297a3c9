// manifest-install mirror: every package of a mirror against its envelopes,
// in the layout `manifest-sign sign --out-dir` writes (NAME, NAME.envelope
// and NAME.KEY.envelope for each further key, cli/envelope_names.hpp; with
// the envelopes apart, a file beside its envelopes, as the release index
// is, is checked there). Envelopes are checked first, each release as a
// whole (they are small); then the packages they admit are hashed together
// on all cores.
//
// Output, one line per package or stray envelope on stdout, sorted by name,
// tab-separated: STATUS NAME DETAIL, STATUS being ok, refused,
// missing-envelope or orphan-envelope, NAME always the package's name (for
// an orphan envelope, the package it names and that is missing); with
// --index also missing (listed, not on the mirror), extra (on the mirror,
// not listed) and mismatch (its envelope's sha256 or volg not the listed
// ones); then one line
// "total ENTRIES PASSED FAILED". Exit status 0 only when nothing failed.
#include <map>
#include <set>

#include "cli/clock.hpp"
#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/keyring.hpp"
#include "cli/listing.hpp"
#include "cli/opening.hpp"
#include "cli/times.hpp"
#include "core/envelope.hpp"
#include "install/admission.hpp"
#include "install/commands.hpp"
#include "install/index.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

struct Row {
    Row() = default;
    Row(std::string status_, std::string detail_, std::int64_t volg_ = 0, std::string sha256_ = "",
        bool listed_ = false)
        : status(std::move(status_)),
          detail(std::move(detail_)),
          volg(volg_),
          sha256(std::move(sha256_)),
          listed(listed_) {}

    std::string status;
    std::string detail;
    std::int64_t volg = 0;  // for ok: what the envelope says
    std::string sha256;
    bool listed = false;  // in the index, when there is one
};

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
        const auto packageFiles = cli::entriesIn(packageFd_.get(), packageDir_);
        const auto envelopeFiles = envelopeDir_ == packageDir_
                                       ? packageFiles
                                       : cli::entriesIn(envelopeFd_.get(), envelopeDir_);
        std::set<std::string> packages;
        for (const auto& name : packageFiles) {
            if (!cli::envelopeNameParts(name)) packages.insert(name);
        }
        // Every envelope of each release, by the name it belongs to, the
        // first envelope first (as install, given it, judges it first).
        std::map<std::string, std::vector<std::string>> envelopesOf;
        for (const auto& name : envelopeFiles) {
            if (const auto parts = cli::envelopeNameParts(name)) {
                auto& names = envelopesOf[parts->release];
                names.insert(parts->key.empty() ? names.begin() : names.end(), name);
            }
        }
        for (const auto& [package, names] : envelopesOf) {
            if (packages.contains(package)) continue;
            // Beside its envelopes: the release index `manifest-sign index`
            // writes into the envelopes' directory is checked there.
            if (envelopeDir_ != packageDir_ && envelopeFiles.contains(package)) {
                besideEnvelope_.insert(package);
                judgeRelease(package, names);
                continue;
            }
            std::string listed;
            for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + quote(name);
            rows_[package] = {
                "orphan-envelope",
                "no package " + quote(package) + " in " + quote(packageDir_) +
                    (names.size() == 1 ? " for the envelope " : " for the envelopes ") + listed};
        }
        for (const auto& package : packages) {
            const auto found = envelopesOf.find(package);
            if (found == envelopesOf.end()) {
                rows_[package] = {"missing-envelope", "no envelope " +
                                                          quote(cli::firstEnvelopeName(package)) +
                                                          " in " + quote(envelopeDir_)};
                continue;
            }
            judgeRelease(package, found->second);
        }
        hashAdmitted();
        return std::move(rows_);
    }

    // Holds the rows against the index: what it lists and the mirror lacks
    // is missing, what the mirror holds and it does not list is extra (the
    // index's own file aside, and an envelope without its package, which
    // is already a failure), what it lists otherwise is a mismatch.
    void compareWithIndex(const IndexFiles& files, std::map<std::string, Row>& rows) const {
        const auto missing = [&](const cli::IndexEntry& entry, const char* besides) -> Row {
            return {"missing",
                    "listed in the index under volg " + std::to_string(entry.volg) + ", not in " +
                        quote(packageDir_) + besides,
                    0, "", true};
        };
        const Admitted index = readIndex(keyring_, files, at_, [&](const cli::IndexEntry& entry) {
            const auto found = rows.find(entry.naam);
            if (found == rows.end()) {
                rows[entry.naam] = missing(entry, "");
                return;
            }
            Row& row = found->second;
            row.listed = true;
            if (row.status == "orphan-envelope") {
                row = missing(entry, " (only its envelope is)");
            } else if (row.status == "ok" &&
                       (row.sha256 != entry.sha256 || row.volg != entry.volg)) {
                row = {"mismatch",
                       "the index lists sha256 " + entry.sha256 + " under volg " +
                           std::to_string(entry.volg) + ", the envelope says sha256 " + row.sha256 +
                           " under volg " + std::to_string(row.volg),
                       row.volg, row.sha256, true};
            }
        });
        const std::string& own = index.manifest.naam;
        for (auto& [name, row] : rows) {
            if (row.listed || row.status == "orphan-envelope" || name == own) continue;
            row = {"extra", "not listed in the index " + quote(files.path) + " (volg " +
                                std::to_string(index.manifest.volg) + ")"};
        }
    }

private:
    // Each envelope is read alone: one that cannot be read counts for
    // nothing, and the others may still admit the release.
    void judgeRelease(const std::string& package, const std::vector<std::string>& names) {
        std::vector<EnvelopeFile> envelopes;
        for (const auto& name : names) {
            envelopes.push_back(
                envelopeIn(envelopeFd_.get(), envelopeDir_, name, cli::pathIn(envelopeDir_, name)));
        }
        try {
            admitted_.emplace_back(package, admitRelease(keyring_, envelopes, package, at_));
        } catch (const Failure& failure) {
            rows_[package] = {"refused", failure.what()};
        }
    }

    void hashAdmitted() {
        std::vector<std::string> paths;
        for (const auto& [package, admitted] : admitted_)
            paths.push_back(cli::pathIn(directoryHolding(package), package));
        const auto digests = cli::sha256OfFiles(paths, [this](const std::string& path) {
            const std::string package = cli::baseName(path);
            const bool beside = besideEnvelope_.contains(package);
            return cli::openInDirectory(beside ? envelopeFd_.get() : packageFd_.get(),
                                        directoryHolding(package), package, "package");
        });
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& [package, admitted] = admitted_[i];
            const auto& manifest = admitted.manifest;
            if (!digests[i].error.empty()) {
                rows_[package] = {"refused", digests[i].error};
            } else if (const std::string mismatch = packageMismatch(
                           admitted, paths[i], digests[i].sha256, digests[i].bytes, "its envelope");
                       !mismatch.empty()) {
                rows_[package] = {"refused", mismatch};
            } else {
                rows_[package] = {"ok",
                                  "volg " + std::to_string(manifest.volg) + ", signed by " +
                                      signersOf(keyring_, admitted) + ", valid until " +
                                      cli::utcText(manifest.geldig_tot),
                                  manifest.volg, manifest.sha256};
            }
        }
    }

    const std::string& directoryHolding(const std::string& package) const {
        return besideEnvelope_.contains(package) ? envelopeDir_ : packageDir_;
    }

    const Keyring& keyring_;
    std::int64_t at_;
    std::vector<const TrustedKey*> trusted_;
    std::string packageDir_;
    std::string envelopeDir_;
    mv::Descriptor packageFd_;
    mv::Descriptor envelopeFd_;
    std::vector<std::pair<std::string, Admitted>> admitted_;
    std::set<std::string> besideEnvelope_;  // packages in the envelopes' directory
    std::map<std::string, Row> rows_;
};

int checkMirror(const cli::Options& options) {
    const std::string& packageDir = options.positionals()[0];
    const std::string* envelopeDir = options.optional("envelopes");
    const auto indexFiles = indexFilesFrom(options);
    const std::string* revoked = options.optional("revoked");
    const Keyring keyring = loadKeyring(options.required("keyring"), revoked ? *revoked : "");
    MirrorCheck check(keyring, packageDir, envelopeDir ? *envelopeDir : packageDir);
    auto rows = check.run();
    if (indexFiles) {
        // Judged on a copy: an index refused part-way (its digest is judged
        // at its end) says nothing about the rows.
        auto judged = rows;
        try {
            check.compareWithIndex(*indexFiles, judged);
            rows = std::move(judged);
        } catch (const Failure& failure) {
            // The packages' report still stands, with the index refused in it.
            rows[cli::baseName(indexFiles->path)] = {"refused", failure.what()};
        }
    }
    std::string report;
    std::size_t passed = 0;
    for (const auto& [name, row] : rows) {
        if (row.status == "ok") ++passed;
        report += row.status + "\t" + cli::fieldText(name) + "\t" + row.detail + "\n";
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
    {keyringOption,
     revokedOption,
     helpOption,
     {"envelopes", 0, true},
     {"index", 0, true},
     {"index-file", 0, true}},
    1,
    "usage: manifest-install mirror -k KEYRING [-r REVOKED] [--envelopes DIR]\n"
    "         [--index INDEX_ENVELOPE --index-file INDEX] PACKAGE_DIR\n"
    "Checks every package NAME in PACKAGE_DIR against its envelopes, NAME.envelope and\n"
    "NAME.KEY.envelope (in DIR, or beside it): signed by enough trusted keys, naam,\n"
    "sha256 and geldig_tot. One tab-separated line per package on stdout (ok,\n"
    "refused, missing-envelope or orphan-envelope), then\n"
    "'total ENTRIES PASSED FAILED'. Exit status 0 only when every package passed.\n"
    "With --index, the mirror must hold exactly what INDEX lists (its envelope\n"
    "INDEX_ENVELOPE signed by a trusted key, still valid): missing for a listed package\n"
    "not there, extra for a package not listed, mismatch for another sha256 or volg.\n",
    checkMirror};

}  // namespace installer
