// manifest-sign sign: manifests built from packages (named and hashed
// here) or from their fields, signed and written as envelopes.
#include <sys/stat.h>

#include <charconv>
#include <set>

#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/hashing.hpp"
#include "core/manifest.hpp"
#include "sign/commands.hpp"
#include "sign/keysource.hpp"
#include "sign/signing.hpp"

namespace sign {
namespace {

using cli::baseName;
using cli::Failure;
using cli::quote;
using cli::UsageError;

std::int64_t parseCount(const std::string& text, mv::Refusal field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '-' || error != std::errc() ||
        end != text.data() + text.size() || !mv::countFits(value)) {
        refuse(field);
    }
    return value;
}

// Where each envelope goes: a file per package in --out-dir, the file of -o,
// or "" for stdout. Every existing target is checked before any slow work.
std::vector<std::string> envelopeTargets(const cli::Options& options,
                                         const std::vector<std::string>& packages,
                                         const std::vector<Input>& inputs) {
    std::vector<std::string> targets;
    if (const auto* dir = options.optional("out-dir")) {
        struct stat info;
        if (::stat(dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw Failure("the output directory " + quote(*dir) + " is not a directory");
        }
        std::set<std::string> names;
        for (const auto& package : packages) {
            if (!names.insert(baseName(package)).second) {
                throw Failure("two packages are named " + quote(baseName(package)) +
                              "; their envelopes would be the same file");
            }
            targets.push_back(*dir + "/" + baseName(package) + ".envelope");
        }
    } else {
        targets.assign(std::max<std::size_t>(packages.size(), 1),
                       options.has("output") ? options.required("output") : "");
    }
    for (const auto& target : targets) {
        if (!target.empty()) requireReplaceable(target, inputs);
    }
    return targets;
}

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

// A package that cannot be hashed gets no envelope and one line on stderr;
// the others still get theirs.
int signPackages(const std::vector<std::string>& packages, const std::vector<std::string>& targets,
                 mv::Manifest fields, const SigningKey& key) {
    const auto digests = cli::sha256OfFiles(packages);
    int status = 0;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (!digests[i].error.empty()) {
            cli::reportProblem("manifest-sign", digests[i].error);
            status = 1;
            continue;
        }
        fields.naam = baseName(packages[i]);
        fields.sha256 = digests[i].sha256;
        emit(targets[i], makeEnvelope(manifestPayload(fields), key));
    }
    return status;
}

int signManifest(const cli::Options& options) {
    requireOneManifestSource(options);
    requireOneKeySource(options);
    const auto& packages = options.all("package");
    const auto* naam = options.optional("naam");
    const auto* sha256 = options.optional("sha256");
    // Checked in the verifier's order, so the first broken rule is named;
    // every name is checked before any package is read.
    for (const auto& package : packages) {
        if (!mv::naamFits(baseName(package))) refuseNaam(baseName(package));
    }
    mv::Manifest fields;
    if (naam && !mv::naamFits(*naam)) refuseNaam(*naam);
    if (sha256 && !mv::sha256Fits(*sha256)) refuse(mv::Refusal::sha256);
    fields.volg = parseCount(options.required("volg"), mv::Refusal::volg);
    fields.geldig_tot = parseCount(options.required("geldig-tot"), mv::Refusal::geldig_tot);
    std::vector<Input> read;
    for (const auto& package : packages) read.push_back({package, "package"});
    const auto targets = envelopeTargets(options, packages, inputsOf(options, read));
    const auto key = signingKey(options);
    if (!packages.empty()) return signPackages(packages, targets, fields, *key);
    fields.naam = *naam;
    fields.sha256 = *sha256;
    emit(targets[0], makeEnvelope(manifestPayload(fields), *key));
    return 0;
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
     {"geldig-tot", 0, true}},
    0,
    "usage: manifest-sign sign (-s SECRET_FILE [--passphrase-file F] | --ssh-agent PUBKEY)\n"
    "         (--package FILE... | --naam NAME --sha256 HEX) --volg N --geldig-tot N\n"
    "         [-o OUT | --out-dir DIR]\n"
    "Signs manifests. With --package, naam is FILE's base name and sha256 its SHA-256;\n"
    "--package may be given many times, with --out-dir: the key is unlocked once, every\n"
    "name is checked first, the packages are hashed on all cores, and each envelope is\n"
    "written to DIR/NAME.envelope. A package that cannot be read gets no envelope and\n"
    "one line on stderr; the others still get theirs (exit status 1). Otherwise the\n"
    "envelope and a line feed go to stdout, or replace OUT atomically. --ssh-agent signs\n"
    "through the SSH agent at $SSH_AUTH_SOCK with the ssh-ed25519 key PUBKEY (its\n"
    "43-character text, or the path of its OpenSSH public key file).\n",
    signManifest};

}  // namespace sign
