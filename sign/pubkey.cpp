// manifest-sign pubkey: the public key of a secret key file or of an
// OpenSSH public key, in the form the verifier takes.
#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "core/envelope.hpp"
#include "sign/agent.hpp"
#include "sign/commands.hpp"
#include "sign/keysource.hpp"

namespace sign {
namespace {

int pubkey(const cli::Options& options) {
    const auto* sshPublic = options.optional("ssh-pub");
    if ((sshPublic != nullptr) == options.has("secret-key")) {
        throw cli::UsageError("give either -s SECRET_FILE or --ssh-pub FILE");
    }
    if (sshPublic) {
        cli::print(readSshPublicKey(*sshPublic).text() + "\n");
        return 0;
    }
    KeyPair pair;
    loadKey(options, pair);
    cli::print(pair.publicKeyText() + "\n");
    return 0;
}

}  // namespace

const cli::Command pubkeyCommand{
    "pubkey",
    {secretKeyOption, passphraseFileOption, helpOption, {"ssh-pub", 0, true}},
    0,
    "usage: manifest-sign pubkey (-s SECRET_FILE [--passphrase-file F] | --ssh-pub FILE)\n"
    "Prints the public key of SECRET_FILE, or of the OpenSSH ssh-ed25519 public key FILE,\n"
    "in the form manifest-verify takes.\n",
    pubkey};

}  // namespace sign
