// manifest-sign sign: manifests built from packages (named and hashed
// here) or from their fields, signed and written as envelopes.

#include <optional>
#include <set>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "core/manifest.hpp"
#include "sign/commands.hpp"
#include "sign/keyring_release.hpp"
#include "sign/keysource.hpp"
#include "sign/ledger.hpp"
#include "sign/release_files.hpp"
#include "sign/signing.hpp"
#include "sign/times.hpp"

namespace sign {
namespace {

using cli::baseName;
using cli::Failure;
using cli::quote;
using cli::UsageError;

// Where each envelope goes: files per package in the --out-dir directory
// (NAME.envelope, NAME.KEY.envelope for further keys: sign/release_files),
// opened once so that every check and write goes through its descriptor;
// the file of -o (and, for further keys, OUT's siblings STEM.KEY.envelope);
// or stdout. Every existing target is checked before any slow work.
class Outputs {
public:
    Outputs(const cli::Options& options, const std::vector<std::string>& packages,
            const std::vector<Input>& inputs, const std::vector<std::string>& keys)
        : keys_(keys) {
        if (const auto* dir = options.optional("out-dir")) {
            directoryName_ = *dir;
            output_.emplace(cli::openOutputDirectory(*dir));
            std::set<std::string> names;
            for (const auto& package : packages) {
                if (!names.insert(baseName(package)).second) {
                    throw Failure("two packages are named " + quote(baseName(package)) +
                                  "; their envelopes would be the same file");
                }
                requirePlaceable(output_->fd.get(), directoryName_, baseName(package), keys,
                                 inputs);
            }
            return;
        }
        const std::string output = options.has("output") ? options.required("output") : "";
        if (keys.size() > 1 && (output.empty() || !output.ends_with(cli::envelopeSuffix) ||
                                cli::baseName(output).size() == cli::envelopeSuffix.size())) {
            throw UsageError(
                "several keys write several envelopes: give --out-dir DIR, or -o "
                "NAME.envelope (the further keys' go to NAME.KEY.envelope beside it)");
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            files_.push_back(k == 0 ? output : siblingOf(output, keys[k]));
            if (!files_.back().empty()) requireReplaceable(files_.back(), inputs);
        }
    }

    // Refuses, before anything is recorded, a release's first envelope that
    // no key the run can name made (sign/release_files.hpp).
    void check(const std::vector<mv::Manifest>& releases, const OtherKeys& others) const {
        if (output_) {
            requireKnownEnvelopes(output_->fd.get(), directoryName_, releases, keys_, others);
        }
    }

    // Writes every key's envelope of each release (envelopes[k][i]: key k's
    // of releases[i]) and reports each written; stale envelopes of earlier
    // releases under the same names go once the new ones are in place.
    void write(const cli::Options& options, const std::vector<mv::Manifest>& releases,
               const OtherKeys& others, const std::vector<std::vector<std::string>>& envelopes) {
        if (!output_) {
            for (std::size_t k = 0; k < keys_.size(); ++k) {
                emit(files_[k], envelopes[k][0]);
                reportSigned(options, releases[0].naam, releases[0].volg, keys_[k], files_[k]);
            }
            return;
        }
        writeEnvelopes(options, output_->fd.get(), directoryName_, releases, keys_, others,
                       envelopes);
        output_->keep();  // something was written: a directory made here stays
    }

    // The open --out-dir (-1 without one), and its name.
    int directoryFd() const { return output_ ? output_->fd.get() : -1; }
    const std::string& directoryName() const { return directoryName_; }

private:
    // OUT's sibling for `key`: STEM.KEY.envelope beside OUT = STEM.envelope.
    static std::string siblingOf(const std::string& output, const std::string& key) {
        const std::string stem = output.substr(0, output.size() - cli::envelopeSuffix.size());
        return stem + "." + key + std::string(cli::envelopeSuffix);
    }

    std::vector<std::string> keys_;
    std::optional<cli::OutputDirectory> output_;
    std::string directoryName_;
    std::vector<std::string> files_;  // -o: the file of each key ("" for stdout)
};

void requireOneManifestSource(const cli::Options& options) {
    const auto& packages = options.all("package");
    const bool fields = options.has("naam") && options.has("sha256");
    if (packages.empty() ? !fields : (options.has("naam") || options.has("sha256"))) {
        throw UsageError("give either --package FILE (once or more) or both --naam and --sha256");
    }
    if (options.has("output") && options.has("out-dir")) {
        throw UsageError("-o and --out-dir exclude each other");
    }
    if (packages.size() > 1 && !options.has("out-dir")) {
        throw UsageError("more than one --package needs --out-dir DIR");
    }
    if (packages.empty() && options.has("out-dir")) {
        throw UsageError("--out-dir goes with --package");
    }
}

// Signs each manifest with every key, records every signature in the
// series' ledger, then writes the envelopes: the ledger is durable before
// any envelope exists. `sizes[i]`, when given, is the grootte of items[i]:
// the bytes its digest covers.
void signAndRecord(const cli::Options& options, const std::vector<Signed>& items,
                   mv::Manifest fields, SeriesRun& run,
                   const std::vector<std::unique_ptr<SigningKey>>& keys, Outputs& outputs,
                   const std::vector<std::int64_t>& sizes = {}) {
    std::vector<mv::Manifest> releases;
    std::vector<std::vector<std::string>> envelopes(keys.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fields.naam = items[i].first;
        fields.sha256 = items[i].second;
        if (i < sizes.size()) fields.grootte = sizes[i];
        releases.push_back(fields);
        const std::string payload = manifestPayload(fields);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            envelopes[k].push_back(makeEnvelope(payload, *keys[k]));
        }
    }
    const OtherKeys others = run.seriesKeys();
    outputs.check(releases, others);
    run.record(fields.volg, items, nowSeconds());
    outputs.write(options, releases, others, envelopes);
}

int signManifest(const cli::Options& options) {
    requireOneManifestSource(options);
    requireKeySources(options);
    const auto& packages = options.all("package");
    const auto* naam = options.optional("naam");
    const auto* sha256 = options.optional("sha256");
    // Checked in the verifier's order, so the first broken rule is named;
    // every name is checked before any package is read.
    std::vector<std::string> naams;
    for (const auto& package : packages) {
        naams.push_back(baseName(package));
        if (!mv::naamFits(naams.back())) refuseNaam(naams.back());
    }
    mv::Manifest fields;
    if (naam && !mv::naamFits(*naam)) refuseNaam(*naam);
    if (sha256 && !mv::sha256Fits(*sha256)) refuse(mv::Refusal::sha256);
    const auto volg = requestedVolg(options);
    const std::int64_t now = nowSeconds();
    fields.geldig_tot = parseGeldigTot(options.required("geldig-tot"), now);
    requireLastingValidity(fields.geldig_tot, now, options.has("allow-expired"), "--geldig-tot");
    SeriesRun run(options);
    std::vector<Input> read = {{run.ledgerPath, "ledger"}};
    for (const auto& package : packages) read.push_back({package, "package"});
    Outputs outputs(options, packages, inputsOf(options, read), run.publicKeys);
    // What names and numbers decide is judged before the passphrase is
    // asked and before any byte is hashed; only the hashes' part comes after.
    fields.volg = volg ? *volg : run.ledger.nextVolg();
    run.ledger.requireWithinStep(fields.volg, options.has("allow-volg-jump"));
    if (packages.empty()) {
        const std::vector<Signed> items = {{*naam, *sha256}};
        run.ledger.requireAllowed(fields.volg, items, options.has("allow-rollback"));
        const auto keys = signingKeys(options, run.publicKeys);
        signAndRecord(options, items, fields, run, keys, outputs);
        return 0;
    }
    run.ledger.requireNamesAllowed(fields.volg, naams);
    std::vector<PackageToSign> toSign;
    for (std::size_t i = 0; i < packages.size(); ++i) toSign.push_back({packages[i], naams[i]});
    requireNoStranding(options, toSign, run.publicKeys, fields.volg, run.ledger.keyTexts(),
                       outputs.directoryFd(), outputs.directoryName(), now);
    const auto keys = signingKeys(options, run.publicKeys);
    // A package that cannot be hashed gets no envelope and one line on
    // stderr; the others still get theirs.
    const auto digests = cli::sha256OfFiles(packages);
    int status = 0;
    std::vector<Signed> items;
    std::vector<std::int64_t> sizes;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (!digests[i].error.empty()) {
            cli::reportProblem("manifest-sign", digests[i].error);
            status = 1;
            continue;
        }
        items.emplace_back(naams[i], digests[i].sha256);
        sizes.push_back(static_cast<std::int64_t>(digests[i].bytes));
    }
    if (items.empty()) return status;
    run.ledger.requireAllowed(fields.volg, items, options.has("allow-rollback"));
    signAndRecord(options, items, fields, run, keys, outputs, sizes);
    return status;
}

}  // namespace

const cli::Command signCommand{
    "sign",
    {secretKeysOption,
     passphraseFilesOption,
     sshAgentsOption,
     helpOption,
     outputOption,
     {"out-dir", 0, true},
     {"package", 0, true, true},
     {"naam", 0, true},
     {"sha256", 0, true},
     {"volg", 0, true},
     {"geldig-tot", 0, true},
     ledgerOption,
     allowExpiredOption,
     allowRollbackOption,
     allowVolgJumpOption,
     allowStrandingOption,
     newSeriesOption,
     quietOption},
    0,
    "usage: manifest-sign sign (-s SECRET_FILE [--passphrase-file F] | --ssh-agent PUBKEY)...\n"
    "         (--package FILE... | --naam NAME --sha256 HEX) --volg (N | next)\n"
    "         --geldig-tot TIME [--allow-expired] [--allow-rollback] [--allow-volg-jump]\n"
    "         [--allow-stranding] [--ledger FILE] [--new-series] [-o OUT | --out-dir DIR]\n"
    "         [-q | --quiet]\n"
    "Signs manifests. With --package, naam is FILE's base name, sha256 its SHA-256 and\n"
    "grootte its size in bytes;\n"
    "--package may be given many times, with --out-dir: the keys are unlocked once, every\n"
    "name is checked first, the packages are hashed on all cores, and each envelope is\n"
    "written to DIR/NAME.envelope (DIR is made when missing; its parent must exist). A\n"
    "package that cannot be read gets no envelope and one line on stderr; the others\n"
    "still get theirs (exit status 1). Otherwise the envelope and a line feed go to\n"
    "stdout, or replace OUT atomically (only when OUT is an earlier envelope). Each\n"
    "envelope written is reported on stderr in one line, unless --quiet.\n"
    "Several keys (-s and --ssh-agent, each as often as needed; key files first) sign\n"
    "every release, one envelope each: NAME.envelope for the first, NAME.KEY.envelope\n"
    "for the others (KEY the key's 43-character text); an envelope another key made\n"
    "of the same release stays. --passphrase-file is given once per -s, or once for all.\n"
    "TIME is seconds since the epoch, a date or date-time in UTC (2027-12-31,\n"
    "2027-12-31T12:00:00Z) or a duration from now (+90d; units s, m, h, d, w); a time\n"
    "in the past or within an hour is refused unless --allow-expired.\n"
    "Every signature is recorded in the ledger of the keys' release series\n"
    "(SECRET_FILE.ledger of the first key, or FILE of --ledger; for an agent's key\n"
    "~/.config/manifest-sign/PUBKEY.ledger), which may hold several keys (see adopt).\n"
    "A key that belongs to another series never starts a new one unless --new-series.\n"
    "A volg not greater than every volg of the series is refused unless it re-signs the\n"
    "same naam and sha256; a new volg for a naam and sha256 signed before is refused\n"
    "unless --allow-rollback; a volg more than 1000 above next unless --allow-volg-jump.\n"
    "--volg next takes the next free volg. --ssh-agent signs through the SSH agent at\n"
    "$SSH_AUTH_SOCK with the ssh-ed25519 key PUBKEY (its 43-character text, or the path\n"
    "of its public key file).\n"
    "A package that reads as a keyring release (a keyring listing a key that signs it)\n"
    "or as a revocation list of the keyring published in DIR is refused, unless\n"
    "--allow-stranding, when machines holding that keyring could not admit it, or the\n"
    "keyring it leaves could not admit its successor's series or the index in DIR.\n",
    signManifest};

}  // namespace sign
