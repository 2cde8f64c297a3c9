// manifest-sign keygen: a new key pair, the secret sealed under a
// passphrase unless asked otherwise.
#include <sodium.h>

#include <optional>

#include "cli/cleanup.hpp"
#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "sign/commands.hpp"
#include "sign/keysource.hpp"

namespace sign {
namespace {

cli::Failure emptyPassphrase() {
    return cli::Failure("the passphrase is empty; use --unencrypted for a key without one");
}

// Either leaves a passphrase that is not empty in `passphrase` or throws. Only one typed at the
// terminal is asked for twice, since a typing mistake there would seal the key under an unknown
// passphrase.
void newPassphrase(const cli::Options& options, Passphrase& passphrase) {
    if (const auto* file = options.optional("passphrase-file")) {
        readPassphraseFile(*file, passphrase);
    } else {
        askPassphrase("New passphrase: ", passphrase);
        // Refused before it is typed twice.
        if (passphrase.view().empty()) throw emptyPassphrase();
        Passphrase again;
        askPassphrase("Repeat passphrase: ", again);
        // sodium_memcmp reads the same number of bytes from both sides, so the sizes must be found
        // equal first. It takes the same time wherever the first difference lies.
        if (again.view().size() != passphrase.view().size() ||
            sodium_memcmp(again.view().data(), passphrase.view().data(), again.view().size()) !=
                0) {
            throw cli::Failure("the passphrases do not match");
        }
    }
    // The terminal branch has already refused this; here it covers a passphrase file that yields
    // nothing.
    if (passphrase.view().empty()) throw emptyPassphrase();
}

// Everything that can be refused early comes first: the options, then the file names, then the
// passphrase. Files are created only once their whole content is ready.
int keygen(const cli::Options& options) {
    const std::string& secretPath = options.required("secret-key");
    const std::string* publicPath = options.optional("public-key");
    const bool unencrypted = options.has("unencrypted");
    if (unencrypted && options.has("passphrase-file")) {
        throw cli::UsageError("--unencrypted and --passphrase-file exclude each other");
    }
    // Tested before the passphrase is asked for, so nobody types it twice only to learn that the
    // name is taken.
    cli::requireAbsent(secretPath, "secret key file");
    if (publicPath) cli::requireAbsent(*publicPath, "public key file");
    KeyPair pair;
    generateKeyPair(pair);
    SecretText content(maxKeyFileBytes);
    if (unencrypted) {
        encodeKeyFile(pair, nullptr, content);
    } else {
        // Needed only for sealing, so it lives no longer than this block.
        Passphrase passphrase;
        newPassphrase(options, passphrase);
        encodeKeyFile(pair, &passphrase, content);
    }
    const std::string publicText = pair.publicKeyText() + "\n";
    // All or nothing: until the public key is printed, a failure or an
    // interruption removes every file made here.
    cli::PendingFile secretFile =
        cli::createNewFile(secretPath, content.view(), 0600, "secret key file");
    // Declared outside the `if` because the pending file must last until keep() is called on it;
    // ending with the block, it would be given up before the key is printed. It stays empty
    // without --public-key.
    std::optional<cli::PendingFile> publicFile;
    if (publicPath) {
        publicFile.emplace(cli::createNewFile(*publicPath, publicText, 0644, "public key file"));
    }
    cli::print(publicText);
    secretFile.keep();
    if (publicFile) publicFile->keep();
    // Comes after the files are kept, so it reports only what is really there. The public key has
    // its own output above, and --quiet drops this line alone.
    if (!options.has("quiet")) {
        cli::reportProblem(
            "manifest-sign",
            "wrote the secret key " + cli::quote(secretPath) + " (mode 0600" +
                (unencrypted ? ", not sealed" : ", sealed with the passphrase") + ")" +
                (publicPath ? " and the public key " + cli::quote(*publicPath) : "") +
                "; its release series will be recorded in the ledger " +
                cli::quote(secretPath + ".ledger") +
                " from the first signature (keep it with the key, and back both up)");
    }
    return 0;
}

}  // namespace

// The option names must match the strings keygen() and newPassphrase() look up, and the usage text
// repeats them, so a renamed option has to change in all these places. --unencrypted takes no
// value and has no short letter.
const cli::Command keygenCommand{
    "keygen",
    {secretKeyOption,
     passphraseFileOption,
     helpOption,
     quietOption,
     {"public-key", 'p', true},
     {"unencrypted", 0, false}},
    0,
    "usage: manifest-sign keygen -s SECRET_FILE [-p PUBLIC_FILE] [--passphrase-file F | "
    "--unencrypted]\n"
    "         [-q | --quiet]\n"
    "Makes a new Ed25519 key pair. The secret key file is created new (mode 0600, never\n"
    "overwritten) and sealed with a passphrase, asked twice on the terminal or read from\n"
    "the first line of F. The public key is printed, and written to PUBLIC_FILE if given.\n"
    "One line on stderr names the files written and the ledger SECRET_FILE.ledger that\n"
    "signing with the key will keep, unless --quiet.\n",
    keygen};

}  // namespace sign
