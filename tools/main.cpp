// manifest-sign: makes the keys and signed envelopes that manifest-verify
// checks. Exit status 0 on success, 1 on failure, 2 on a command-line error;
// every failure is one line on stderr.
#include <sodium.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cleanup.hpp"
#include "envelope.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "io.hpp"
#include "keyfile.hpp"
#include "signing.hpp"

namespace sign {
namespace {

struct Option {
    const char* name;  // long name, without "--"
    char letter;       // short name, or 0
    bool takesValue;
};

// One row of the commands table. parse accepts just these options and exactly this many positional
// arguments, then run gets the values in a map keyed by long option name, without the dashes.
struct Command {
    const char* name;
    std::vector<Option> options;
    std::size_t positionals;
    const char* help;
    void (*run)(const std::map<std::string, std::string>&, const std::vector<std::string>&);
};

// Options and positional arguments, parsed against `command`'s table.
void parse(const Command& command, const std::vector<std::string>& args,
           std::map<std::string, std::string>& options, std::vector<std::string>& positionals) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are positional too. The size test also makes arg[1]
        // valid further down.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const bool isLong = arg[1] == '-';
        // Cuts "--output=x" to "output". Without '=', find gives npos, and the huge length simply
        // takes the rest of the argument.
        const std::string name = isLong ? arg.substr(2, arg.find('=') - 2) : arg.substr(1, 1);
        const Option* found = nullptr;
        for (const auto& option : command.options) {
            // Letter 0 matches nothing typed, since an argument cannot contain a NUL, so such
            // options have only their long form.
            if (isLong ? name == option.name : name[0] == option.letter) found = &option;
        }
        // Short options cannot be joined with each other or with a value: "-sFILE" is refused, "-s
        // FILE" is accepted.
        if (found == nullptr || (!isLong && arg.size() > 2)) {
            throw UsageError("unknown option " + quote(arg));
        }
        // A filler for options without a value; the commands only test whether such a key is
        // present.
        std::string value = "yes";
        if (found->takesValue) {
            const auto equals = arg.find('=');
            if (isLong && equals != std::string::npos) {
                // Splits at the first '=', so "--output=a=b" gives "a=b" and "--output=" gives an
                // empty value.
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, even one that starts with a
                // dash, and the increment keeps it from being parsed again.
                value = args[++i];
            } else {
                throw UsageError("option " + quote(arg) + " needs a value");
            }
        } else if (arg.find('=') != std::string::npos) {
            throw UsageError("option " + quote("--" + name) + " takes no value");
        }
        // Both spellings share the long name as key, so "-o a --output b" counts as given twice.
        // emplace leaves the first value in place and reports false.
        if (!options.emplace(found->name, value).second) {
            throw UsageError("option '--" + std::string(found->name) + "' given twice");
        }
    }
    if (positionals.size() != command.positionals) {
        throw UsageError(positionals.size() < command.positionals
                             ? "missing argument"
                             : "unexpected argument " + quote(positionals.back()));
    }
}

// The reference points into the map, so it is valid only as long as the caller's options are.
const std::string& required(const std::map<std::string, std::string>& options, const char* name) {
    const auto found = options.find(name);
    if (found == options.end()) throw UsageError(std::string("option --") + name + " is required");
    return found->second;
}

// Null means the option was not given, which keeps it apart from an option given with an empty
// value.
const std::string* optional(const std::map<std::string, std::string>& options, const char* name) {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
}

void print(const std::string& text) {
    if (!mv::writeAll(STDOUT_FILENO, text))
        throw Failure(withErrno("cannot write to standard output"));
}

// Reads the sealed text first and leaves the passphrase to a callback, so decodeKeyFile decides
// whether and when one is asked for. The last flag tells it whether the passphrase comes from a
// file.
void loadKey(const std::map<std::string, std::string>& options, KeyPair& pair) {
    const std::string& path = required(options, "secret-key");
    SecretText content(maxKeyFileBytes);
    readKeyFile(path, content);
    const auto* passphraseFile = optional(options, "passphrase-file");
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
        // Adds the path, which decodeKeyFile is not given. A Failure from reading the passphrase
        // passes through here as well, so it also gets the key file's name in front.
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

void newPassphrase(const std::map<std::string, std::string>& options, Passphrase& passphrase) {
    if (const auto* file = optional(options, "passphrase-file")) {
        readPassphraseFile(*file, passphrase);
    } else {
        askPassphrase("New passphrase: ", passphrase);
        Passphrase again;
        askPassphrase("Repeat passphrase: ", again);
        // The sizes are compared first because sodium_memcmp takes a single length: with 8 and 10
        // characters it would otherwise read past the shorter text or ignore the longer one's
        // tail. It compares in constant time.
        if (again.view().size() != passphrase.view().size() ||
            sodium_memcmp(again.view().data(), passphrase.view().data(), again.view().size()) !=
                0) {
            throw Failure("the passphrases do not match");
        }
    }
    // Holds for both sources, so a passphrase file whose first line is blank is refused too.
    if (passphrase.view().empty()) {
        throw Failure("the passphrase is empty; use --unencrypted for a key without one");
    }
}

void keygen(const std::map<std::string, std::string>& options, const std::vector<std::string>&) {
    const std::string& secretPath = required(options, "secret-key");
    const std::string* publicPath = optional(options, "public-key");
    const bool unencrypted = optional(options, "unencrypted") != nullptr;
    if (unencrypted && optional(options, "passphrase-file")) {
        throw UsageError("--unencrypted and --passphrase-file exclude each other");
    }
    // Checked before a key is made or the user types a passphrase twice, so a name already in use
    // costs no effort.
    requireAbsent(secretPath, "secret key file");
    if (publicPath) requireAbsent(*publicPath, "public key file");
    KeyPair pair;
    generateKeyPair(pair);
    SecretText content(maxKeyFileBytes);
    if (unencrypted) {
        // The null passphrase selects the unencrypted form.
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
    // Declared outside the if, so that the pending public file lives until the keep calls below,
    // like the secret one.
    std::optional<PendingFile> publicFile;
    if (publicPath)
        publicFile.emplace(createNewFile(*publicPath, publicText, 0644, "public key file"));
    // Printing comes before keep because it can still fail, for instance on a full disk behind
    // stdout. The caller then gets an error and no key files, rather than a key pair whose public
    // half was never shown.
    print(publicText);
    secretFile.keep();
    if (publicFile) publicFile->keep();
}

void pubkey(const std::map<std::string, std::string>& options, const std::vector<std::string>&) {
    KeyPair pair;
    loadKey(options, pair);
    print(pair.publicKeyText() + "\n");
}

// Reads a plain decimal count that must fill the whole text and satisfy mv::countFits. A value too
// large for 64 bits shows up in error.
std::int64_t parseCount(const std::string& text, mv::Fault field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars would read "-0" as 0, so the sign is tested on its own. "12x" stops at the x,
    // short of the end, and is refused; "007" passes as 7.
    if (text.empty() || text[0] == '-' || error != std::errc() ||
        end != text.data() + text.size() || !mv::countFits(value)) {
        refuse(field);
    }
    return value;
}

// Gives "a.pkg" for "/tmp/a.pkg". A path ending in a slash gives an empty name, which is left to
// naamFits to judge.
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Refuses, before any slow work, an output that would destroy one of the
// run's inputs or a file that is not an envelope.
void checkOutput(const std::map<std::string, std::string>& options, std::vector<Input> inputs) {
    const auto* out = optional(options, "output");
    // Without --output the envelope goes to stdout, so no file is at risk.
    if (out == nullptr) return;
    // The key and passphrase files are inputs of both signing commands, so they are added here;
    // the caller passes only its own.
    inputs.push_back({required(options, "secret-key"), "secret key file"});
    if (const auto* file = optional(options, "passphrase-file")) {
        inputs.push_back({*file, "passphrase file"});
    }
    requireReplaceable(*out, inputs);
}

// Runs as the last step, with the envelope complete, so an earlier failure leaves an existing
// output file as it was.
void output(const std::map<std::string, std::string>& options, const std::string& envelope) {
    if (const auto* out = optional(options, "output")) {
        replaceFile(*out, envelope);
    } else {
        print(envelope);
    }
}

void signManifest(const std::map<std::string, std::string>& options,
                  const std::vector<std::string>&) {
    const auto* package = optional(options, "package");
    const auto* naam = optional(options, "naam");
    const auto* sha256 = optional(options, "sha256");
    // With --package, either of the other two is a conflict, since the file supplies both. Without
    // it, both are needed: --naam alone is refused.
    if (package ? (naam || sha256) : !(naam && sha256)) {
        throw UsageError("give either --package FILE or both --naam and --sha256");
    }
    checkOutput(options,
                package ? std::vector<Input>{{*package, "package"}} : std::vector<Input>{});
    // Checked in the verifier's order, so the first broken rule is named;
    // a bad name is refused before a large package is read.
    mv::Manifest fields;
    fields.naam = package ? baseName(*package) : *naam;
    if (!mv::naamFits(fields.naam)) refuseNaam(fields.naam);
    if (sha256 && !mv::sha256Fits(*sha256)) refuse(mv::Fault::sha256);
    fields.volg = parseCount(required(options, "volg"), mv::Fault::volg);
    fields.geldig_tot = parseCount(required(options, "geldig-tot"), mv::Fault::geldig_tot);
    // Hashing comes after the cheap checks, so a mistyped --volg is reported at once and not after
    // reading a huge package.
    fields.sha256 = package ? sha256OfFile(*package) : *sha256;
    // Built before the key is loaded, so fields refused here never cost the user a passphrase
    // prompt.
    const std::string payload = manifestPayload(fields);
    KeyPair pair;
    loadKey(options, pair);
    output(options, makeEnvelope(payload, pair));
}

void signPayload(const std::map<std::string, std::string>& options,
                 const std::vector<std::string>& positionals) {
    // No envelope can carry more than this much payload.
    const std::size_t maxPayloadBytes = mv::maxEnvelopeBytes;
    // Index 0 exists because parse has already insisted on this command's one positional argument.
    checkOutput(options, {{positionals[0], "payload file"}});
    // The bytes go to makeEnvelope unchanged; parsing and writing the JSON again could alter them,
    // and the signature would then cover something other than the file.
    const std::string payload = readFile(positionals[0], maxPayloadBytes, "payload file");
    KeyPair pair;
    loadKey(options, pair);
    output(options, makeEnvelope(payload, pair));
}

// Options shared by several commands, defined once so that their spelling and short letters stay
// the same everywhere.
const Option secretKey{"secret-key", 's', true};
const Option passphraseFile{"passphrase-file", 0, true};
const Option help{"help", 'h', false};
const Option outputFile{"output", 'o', true};

// run searches this table by name, and parse and the help text work from the same row, so a new
// command needs a function and an entry here. An option added to a row is accepted at once, but
// has no effect until the row's function looks it up.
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
     {secretKey, passphraseFile, help},
     0,
     "usage: manifest-sign pubkey -s SECRET_FILE [--passphrase-file F]\n"
     "Prints the public key of SECRET_FILE in the form manifest-verify takes.\n",
     pubkey},
    {"sign",
     {secretKey,
      passphraseFile,
      help,
      outputFile,
      {"package", 0, true},
      {"naam", 0, true},
      {"sha256", 0, true},
      {"volg", 0, true},
      {"geldig-tot", 0, true}},
     0,
     "usage: manifest-sign sign -s SECRET_FILE (--package FILE | --naam NAME --sha256 HEX)\n"
     "                          --volg N --geldig-tot N [-o OUT] [--passphrase-file F]\n"
     "Signs a manifest. With --package, naam is FILE's base name and sha256 its SHA-256.\n"
     "The envelope and a line feed go to stdout, or replace OUT atomically.\n",
     signManifest},
    {"sign-payload",
     {secretKey, passphraseFile, help, outputFile},
     1,
     "usage: manifest-sign sign-payload -s SECRET_FILE PAYLOAD_FILE [-o OUT] [--passphrase-file "
     "F]\n"
     "Signs the bytes of PAYLOAD_FILE as they are; they must form a valid manifest.\n",
     signPayload},
};

constexpr const char* overview =
    "usage: manifest-sign COMMAND [OPTIONS]\n"
    "Makes keys and signed manifest envelopes for manifest-verify.\n\n"
    "commands:\n"
    "  keygen        make a new key pair\n"
    "  pubkey        print the public key of a secret key file\n"
    "  sign          sign a manifest built from a package or from its fields\n"
    "  sign-payload  sign a manifest JSON file as it is\n\n"
    "'manifest-sign COMMAND --help' describes each; 'manifest-sign --version' prints\n"
    "the version. Exit status: 0 success, 1 failure, 2 command-line error.\n";

// Answers help and version requests first, then finds the command, parses its arguments, prepares
// the process and runs it. Trouble leaves as an exception, which main turns into an exit status.
int run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        // No arguments at all is an error, so the text goes to stderr with status 2; asked for,
        // the same text goes to stdout with status 0.
        if (args.empty()) {
            std::fputs(overview, stderr);
            return 2;
        }
        print(overview);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        // The pieces are joined at compile time, so MV_VERSION has to be a string literal.
        print("manifest-sign " MV_VERSION "\n");
        return 0;
    }
    for (const auto& command : commands) {
        if (args[0] != command.name) continue;
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        // Looked for before parsing, so "sign --help" works although the required options are
        // absent. The scan stops at "--", after which "-h" is an ordinary argument.
        for (const auto& arg : rest) {
            if (arg == "--") break;
            if (arg == "--help" || arg == "-h") {
                print(command.help);
                return 0;
            }
        }
        std::map<std::string, std::string> options;
        std::vector<std::string> positionals;
        try {
            parse(command, rest, options, positionals);
            required(options, "secret-key");  // every command works with one
        } catch (const UsageError& error) {
            // Adds the hint to errors from parse and the key check. A UsageError thrown later by
            // the command itself reaches main without it.
            throw UsageError(std::string(error.what()) + "\nTry 'manifest-sign " + command.name +
                             " --help'.");
        }
        // Must come before the commands use libsodium. It returns 1 when the library is already
        // initialised, so only a negative result is a failure.
        if (sodium_init() < 0) throw Failure("cannot initialise libsodium");
        // Every command holds a seed or a passphrase at some point.
        protectSecrets();
        // Set up before the command runs, because keygen counts on an interruption removing its
        // unfinished files.
        handleInterruptions();
        command.run(options, positionals);
        return 0;
    }
    // Reached only when no name matched, since a matching row returns or throws inside the loop.
    throw UsageError("unknown command " + quote(args[0]) + "\nTry 'manifest-sign --help'.");
}

}  // namespace
}  // namespace sign

int main(int argc, char** argv) {
    try {
        // The range starts after the program name, so args[0] in run is the command.
        return sign::run({argv + 1, argv + argc});
    } catch (const sign::UsageError& error) {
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
