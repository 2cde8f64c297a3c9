// manifest-sign: makes the keys and signed envelopes that manifest-verify
// checks. Exit status 0 on success, 1 on failure, 2 on a command-line error;
// every failure is one line on stderr.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cleanup.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/hashing.hpp"
#include "cli/options.hpp"
#include "core/envelope.hpp"
#include "core/file.hpp"
#include "sign/agent.hpp"
#include "sign/inspect.hpp"
#include "sign/io.hpp"
#include "sign/keyfile.hpp"
#include "sign/signing.hpp"

namespace sign {

using cli::createNewFile;
using cli::Failure;
using cli::handleInterruptions;
using cli::named;
using cli::Option;
using cli::Options;
using cli::PendingFile;
using cli::print;
using cli::protectSecrets;
using cli::quote;
using cli::readFile;
using cli::replaceFile;
using cli::requireAbsent;
using cli::sha256OfFiles;
using cli::UsageError;
namespace {

struct Command {
    const char* name;
    std::vector<Option> options;
    std::size_t positionals;
    const char* help;
    int (*run)(const Options&);
};

void loadKey(const Options& options, KeyPair& pair) {
    const std::string& path = options.required("secret-key");
    SecretText content(maxKeyFileBytes);
    readKeyFile(path, content);
    const auto* passphraseFile = options.optional("passphrase-file");
    const auto ask = [&](Passphrase& passphrase) {
        if (passphraseFile) {
            readPassphraseFile(*passphraseFile, passphrase);
        } else {
            askPassphrase("Passphrase for " + quote(path) + ": ", passphrase);
        }
    };
    try {
        decodeKeyFile(content.view(), ask, passphraseFile != nullptr, pair);
    } catch (const Failure& failure) {
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

void newPassphrase(const Options& options, Passphrase& passphrase) {
    if (const auto* file = options.optional("passphrase-file")) {
        readPassphraseFile(*file, passphrase);
    } else {
        askPassphrase("New passphrase: ", passphrase);
        Passphrase again;
        askPassphrase("Repeat passphrase: ", again);
        if (again.view().size() != passphrase.view().size() ||
            sodium_memcmp(again.view().data(), passphrase.view().data(), again.view().size()) !=
                0) {
            throw Failure("the passphrases do not match");
        }
    }
    if (passphrase.view().empty()) {
        throw Failure("the passphrase is empty; use --unencrypted for a key without one");
    }
}

int keygen(const Options& options) {
    const std::string& secretPath = options.required("secret-key");
    const std::string* publicPath = options.optional("public-key");
    const bool unencrypted = options.has("unencrypted");
    if (unencrypted && options.has("passphrase-file")) {
        throw UsageError("--unencrypted and --passphrase-file exclude each other");
    }
    requireAbsent(secretPath, "secret key file");
    if (publicPath) requireAbsent(*publicPath, "public key file");
    KeyPair pair;
    generateKeyPair(pair);
    SecretText content(maxKeyFileBytes);
    if (unencrypted) {
        encodeKeyFile(pair, nullptr, content);
    } else {
        Passphrase passphrase;
        newPassphrase(options, passphrase);
        encodeKeyFile(pair, &passphrase, content);
    }
    const std::string publicText = pair.publicKeyText() + "\n";
    // All or nothing: until the public key is printed, a failure or an
    // interruption removes every file made here.
    PendingFile secretFile = createNewFile(secretPath, content.view(), 0600, "secret key file");
    std::optional<PendingFile> publicFile;
    if (publicPath) {
        publicFile.emplace(createNewFile(*publicPath, publicText, 0644, "public key file"));
    }
    print(publicText);
    secretFile.keep();
    if (publicFile) publicFile->keep();
    return 0;
}

int pubkey(const Options& options) {
    const auto* sshPublic = options.optional("ssh-pub");
    if (sshPublic == options.optional("secret-key")) {  // both null, or both given
        throw UsageError("give either -s SECRET_FILE or --ssh-pub FILE");
    }
    if (sshPublic) {
        const PublicKey key = readSshPublicKey(*sshPublic);
        print(mv::naarB64url({reinterpret_cast<const char*>(key.data()), key.size()}) + "\n");
        return 0;
    }
    KeyPair pair;
    loadKey(options, pair);
    print(pair.publicKeyText() + "\n");
    return 0;
}

// Exactly one source of signatures: a key file, or an agent.
void requireOneKeySource(const Options& options) {
    if (options.has("secret-key") == options.has("ssh-agent")) {
        throw UsageError("give either -s SECRET_FILE or --ssh-agent PUBKEY");
    }
    if (options.has("ssh-agent") && options.has("passphrase-file")) {
        throw UsageError("--passphrase-file goes with -s, not with --ssh-agent");
    }
}

// The key, unlocked once for the whole run.
std::unique_ptr<SigningKey> signingKey(const Options& options) {
    if (const auto* agent = options.optional("ssh-agent")) {
        return std::make_unique<AgentKey>(publicKeyArgument(*agent));
    }
    auto pair = std::make_unique<KeyPair>();
    loadKey(options, *pair);
    return pair;
}

// The files the run reads: an output must never be one of them.
std::vector<Input> inputsOf(const Options& options, std::vector<Input> others) {
    if (const auto* key = options.optional("secret-key"))
        others.push_back({*key, "secret key file"});
    if (const auto* file = options.optional("passphrase-file")) {
        others.push_back({*file, "passphrase file"});
    }
    return others;
}

std::int64_t parseCount(const std::string& text, mv::Refusal field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '-' || error != std::errc() ||
        end != text.data() + text.size() || !mv::countFits(value)) {
        refuse(field);
    }
    return value;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where each envelope goes: a file per package in --out-dir, the file of -o,
// or "" for stdout. Every existing target is checked before any slow work.
std::vector<std::string> envelopeTargets(const Options& options,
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

void emit(const std::string& target, const std::string& envelope) {
    if (target.empty()) {
        print(envelope);
    } else {
        replaceFile(target, envelope);
    }
}

int signManifest(const Options& options) {
    const auto& packages = options.all("package");
    const auto* naam = options.optional("naam");
    const auto* sha256 = options.optional("sha256");
    if (packages.empty() ? !(naam && sha256) : (naam || sha256)) {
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
    requireOneKeySource(options);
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

    if (packages.empty()) {
        fields.naam = *naam;
        fields.sha256 = *sha256;
        emit(targets[0], makeEnvelope(manifestPayload(fields), *key));
        return 0;
    }
    // A package that cannot be hashed gets no envelope and one line here;
    // the others still get theirs.
    const auto digests = sha256OfFiles(packages);
    int status = 0;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (!digests[i].error.empty()) {
            std::fprintf(stderr, "manifest-sign: %s\n", digests[i].error.c_str());
            status = 1;
            continue;
        }
        fields.naam = baseName(packages[i]);
        fields.sha256 = digests[i].sha256;
        emit(targets[i], makeEnvelope(manifestPayload(fields), *key));
    }
    return status;
}

int signPayload(const Options& options) {
    requireOneKeySource(options);
    const std::string& path = options.positionals()[0];
    const std::string target = options.has("output") ? options.required("output") : "";
    if (!target.empty()) requireReplaceable(target, inputsOf(options, {{path, "payload file"}}));
    // No envelope can carry more than this much payload.
    const std::string payload = readFile(path, mv::maxEnvelopeBytes, "payload file");
    const auto key = signingKey(options);
    emit(target, makeEnvelope(payload, *key));
    return 0;
}

const Option secretKey{"secret-key", 's', true};
const Option passphraseFile{"passphrase-file", 0, true};
const Option sshAgent{"ssh-agent", 0, true};
const Option help{"help", 'h', false};
const Option outputFile{"output", 'o', true};

const std::vector<Command> commands = {
    {"keygen",
     {secretKey, passphraseFile, help, {"public-key", 'p', true}, {"unencrypted", 0, false}},
     0,
     "usage: manifest-sign keygen -s SECRET_FILE [-p PUBLIC_FILE] [--passphrase-file F | "
     "--unencrypted]\n"
     "Makes a new Ed25519 key pair. The secret key file is created new (mode 0600, never\n"
     "overwritten) and sealed with a passphrase, asked twice on the terminal or read from\n"
     "the first line of F. The public key is printed, and written to PUBLIC_FILE if given.\n",
     keygen},
    {"pubkey",
     {secretKey, passphraseFile, help, {"ssh-pub", 0, true}},
     0,
     "usage: manifest-sign pubkey (-s SECRET_FILE [--passphrase-file F] | --ssh-pub FILE)\n"
     "Prints the public key of SECRET_FILE, or of the OpenSSH ssh-ed25519 public key FILE,\n"
     "in the form manifest-verify takes.\n",
     pubkey},
    {"sign",
     {secretKey,
      passphraseFile,
      sshAgent,
      help,
      outputFile,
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
     signManifest},
    {"inspect",
     {help},
     2,
     "usage: manifest-sign inspect KEY ENVELOPE\n"
     "Says why manifest-verify accepts or refuses ENVELOPE under KEY: for a refusal, the\n"
     "first stage that refused, the reason and, where it helps, the offending value; for\n"
     "a valid envelope, the summary and the payload's other keys. Exit status: 0 valid,\n"
     "1 refused, 2 command-line error.\n",
     inspect},
    {"sign-payload",
     {secretKey, passphraseFile, sshAgent, help, outputFile},
     1,
     "usage: manifest-sign sign-payload (-s SECRET_FILE [--passphrase-file F] | --ssh-agent "
     "PUBKEY)\n"
     "         PAYLOAD_FILE [-o OUT]\n"
     "Signs the bytes of PAYLOAD_FILE as they are; they must form a valid manifest.\n",
     signPayload},
};

constexpr const char* overview =
    "usage: manifest-sign COMMAND [OPTIONS]\n"
    "Makes keys and signed manifest envelopes for manifest-verify.\n\n"
    "commands:\n"
    "  keygen        make a new key pair\n"
    "  pubkey        print the public key of a secret key file or an OpenSSH key\n"
    "  sign          sign manifests built from packages or from their fields\n"
    "  sign-payload  sign a manifest JSON file as it is\n"
    "  inspect       say why an envelope is accepted or refused\n\n"
    "'manifest-sign COMMAND --help' describes each; 'manifest-sign --version' prints\n"
    "the version. Exit status: 0 success, 1 failure, 2 command-line error.\n";

int run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        if (args.empty()) {
            std::fputs(overview, stderr);
            return 2;
        }
        print(overview);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        print("manifest-sign " MV_VERSION "\n");
        return 0;
    }
    for (const auto& command : commands) {
        if (args[0] != command.name) continue;
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        for (const auto& arg : rest) {
            if (arg == "--") break;
            if (arg == "--help" || arg == "-h") {
                print(command.help);
                return 0;
            }
        }
        std::optional<Options> options;
        try {
            options.emplace(command.options, rest, command.positionals);
        } catch (const UsageError& error) {
            throw UsageError(std::string(error.what()) + "\nTry 'manifest-sign " + command.name +
                             " --help'.");
        }
        if (sodium_init() < 0) throw Failure("cannot initialise libsodium");
        // Every command holds a seed or a passphrase at some point.
        protectSecrets();
        handleInterruptions();
        return command.run(*options);
    }
    throw UsageError("unknown command " + quote(args[0]) + "\nTry 'manifest-sign --help'.");
}

}  // namespace
}  // namespace sign

int main(int argc, char** argv) {
    try {
        return sign::run({argv + 1, argv + argc});
    } catch (const cli::UsageError& error) {
        std::fprintf(stderr, "manifest-sign: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "manifest-sign: %s\n", error.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "manifest-sign: unexpected failure\n");
        return 1;
    }
}
