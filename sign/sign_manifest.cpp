// manifest-sign sign: manifests built from packages (named and hashed
// here) or from their fields, signed and written as envelopes.

#include <optional>
#include <set>

#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/hashing.hpp"
#include "core/manifest.hpp"
#include "sign/commands.hpp"
#include "sign/keysource.hpp"
#include "sign/ledger.hpp"
#include "sign/signing.hpp"
#include "sign/times.hpp"

namespace sign {
namespace {

using cli::baseName;
using cli::Failure;
using cli::quote;
using cli::UsageError;

// Where each envelope goes: a file per package in the --out-dir directory,
// opened once so that every check and write goes through its descriptor;
// the file of -o; or stdout. Every existing target is checked before any
// slow work.
class Outputs {
public:
    Outputs(const cli::Options& options, const std::vector<std::string>& packages,
            const std::vector<Input>& inputs) {
        if (const auto* dir = options.optional("out-dir")) {
            directoryName_ = *dir;
            output_.emplace(cli::openOutputDirectory(*dir));
            std::set<std::string> names;
            for (const auto& package : packages) {
                if (!names.insert(baseName(package)).second) {
                    throw Failure("two packages are named " + quote(baseName(package)) +
                                  "; their envelopes would be the same file");
                }
                targets_.push_back(baseName(package) + ".envelope");
                requireReplaceableIn(output_->fd.get(), targets_.back(), shown(targets_.back()),
                                     inputs);
            }
            return;
        }
        targets_.assign(std::max<std::size_t>(packages.size(), 1),
                        options.has("output") ? options.required("output") : "");
        if (!targets_[0].empty()) requireReplaceable(targets_[0], inputs);
    }

    // The envelope of package targets[i] is envelopes[i].
    void write(const std::vector<std::size_t>& targets, const std::vector<std::string>& envelopes) {
        if (!output_) {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                emit(targets_[targets[i]], envelopes[i]);
            }
            return;
        }
        std::vector<cli::NamedContent> files;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            files.push_back({targets_[targets[i]], envelopes[i]});
        }
        cli::replaceFilesInDirectory(output_->fd.get(), directoryName_, files);
        output_->keep();  // something was written: a directory made here stays
    }

    // The path the envelope at `index` goes to; empty for stdout.
    std::string shownTarget(std::size_t index) const {
        return output_ ? shown(targets_[index]) : targets_[index];
    }

private:
    std::string shown(const std::string& name) const { return cli::pathIn(directoryName_, name); }

    std::optional<cli::OutputDirectory> output_;
    std::string directoryName_;
    std::vector<std::string> targets_;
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

// Signs each manifest, records every signature in the series' ledger, then
// writes the envelopes: the ledger is durable before any envelope exists.
// `sizes[i]`, when given, is the grootte of items[i]: the bytes its digest
// covers.
void signAndRecord(const cli::Options& options, const std::vector<std::size_t>& targets,
                   const std::vector<Signed>& items, mv::Manifest fields, SeriesRun& run,
                   const SigningKey& key, Outputs& outputs,
                   const std::vector<std::int64_t>& sizes = {}) {
    std::vector<std::string> envelopes;
    for (std::size_t i = 0; i < items.size(); ++i) {
        fields.naam = items[i].first;
        fields.sha256 = items[i].second;
        if (i < sizes.size()) fields.grootte = sizes[i];
        envelopes.push_back(makeEnvelope(manifestPayload(fields), key));
    }
    run.ledger.record(fields.volg, items, key.publicKeyText(), nowSeconds());
    outputs.write(targets, envelopes);
    for (std::size_t i = 0; i < items.size(); ++i) {
        reportSigned(options, items[i].first, fields.volg, key.publicKeyText(),
                     outputs.shownTarget(targets[i]));
    }
}

int signManifest(const cli::Options& options) {
    requireOneManifestSource(options);
    requireOneKeySource(options);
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
    Outputs outputs(options, packages, inputsOf(options, read));
    // What names and numbers decide is judged before the passphrase is
    // asked and before any byte is hashed; only the hashes' part comes after.
    fields.volg = volg ? *volg : run.ledger.nextVolg();
    if (packages.empty()) {
        const std::vector<Signed> items = {{*naam, *sha256}};
        run.ledger.requireAllowed(fields.volg, items, options.has("allow-rollback"));
        const auto key = signingKey(options, run.publicKey);
        signAndRecord(options, {0}, items, fields, run, *key, outputs);
        return 0;
    }
    run.ledger.requireNamesAllowed(fields.volg, naams);
    const auto key = signingKey(options, run.publicKey);
    // A package that cannot be hashed gets no envelope and one line on
    // stderr; the others still get theirs.
    const auto digests = cli::sha256OfFiles(packages);
    int status = 0;
    std::vector<std::size_t> targets;
    std::vector<Signed> items;
    std::vector<std::int64_t> sizes;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (!digests[i].error.empty()) {
            cli::reportProblem("manifest-sign", digests[i].error);
            status = 1;
            continue;
        }
        targets.push_back(i);
        items.emplace_back(naams[i], digests[i].sha256);
        sizes.push_back(static_cast<std::int64_t>(digests[i].bytes));
    }
    if (items.empty()) return status;
    run.ledger.requireAllowed(fields.volg, items, options.has("allow-rollback"));
    signAndRecord(options, targets, items, fields, run, *key, outputs, sizes);
    return status;
}

}  // namespace

const cli::Command signCommand{
    "sign",
    {secretKeyOption,
     passphraseFileOption,
     sshAgentOption,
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
     quietOption},
    0,
    "usage: manifest-sign sign (-s SECRET_FILE [--passphrase-file F] | --ssh-agent PUBKEY)\n"
    "         (--package FILE... | --naam NAME --sha256 HEX) --volg (N | next)\n"
    "         --geldig-tot TIME [--allow-expired] [--allow-rollback] [--ledger FILE]\n"
    "         [-o OUT | --out-dir DIR] [-q | --quiet]\n"
    "Signs manifests. With --package, naam is FILE's base name, sha256 its SHA-256 and\n"
    "grootte its size in bytes;\n"
    "--package may be given many times, with --out-dir: the key is unlocked once, every\n"
    "name is checked first, the packages are hashed on all cores, and each envelope is\n"
    "written to DIR/NAME.envelope (DIR is made when missing; its parent must exist). A\n"
    "package that cannot be read gets no envelope and one line on stderr; the others\n"
    "still get theirs (exit status 1). Otherwise the envelope and a line feed go to\n"
    "stdout, or replace OUT atomically (only when OUT is an earlier envelope). Each\n"
    "envelope written is reported on stderr in one line, unless --quiet.\n"
    "TIME is seconds since the epoch, a date or date-time in UTC (2027-12-31,\n"
    "2027-12-31T12:00:00Z) or a duration from now (+90d; units s, m, h, d, w); a time\n"
    "in the past or within an hour is refused unless --allow-expired.\n"
    "Every signature is recorded in the ledger of the key's release series\n"
    "(SECRET_FILE.ledger, or FILE of --ledger; for an agent's key\n"
    "~/.config/manifest-sign/PUBKEY.ledger), which may hold several keys (see adopt).\n"
    "A volg not greater than every volg of the series is refused unless it re-signs the\n"
    "same naam and sha256; a new volg for a naam and sha256 signed before is refused\n"
    "unless --allow-rollback. --volg next takes the next free volg. --ssh-agent signs\n"
    "through the SSH agent at $SSH_AUTH_SOCK with the ssh-ed25519 key PUBKEY (its\n"
    "43-character text, or the path of its public key file).\n",
    signManifest};

}  // namespace sign
