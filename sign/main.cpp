// manifest-sign: makes the keys and signed envelopes that manifest-verify
// checks. Exit status 0 on success, 1 on failure, 2 on a command-line error;
// every failure is one line on stderr.
#include <sodium.h>

#include "cli/cleanup.hpp"
#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "sign/commands.hpp"

namespace {

constexpr const char* overview =
    "usage: manifest-sign COMMAND [OPTIONS]\n"
    "Makes keys and signed manifest envelopes for manifest-verify.\n\n"
    "commands:\n"
    "  keygen        make a new key pair\n"
    "  pubkey        print the public key of a secret key file or an OpenSSH key\n"
    "  sign          sign manifests built from packages or from their fields\n"
    "  sign-payload  sign a manifest JSON file as it is\n"
    "  inspect       say why an envelope is accepted or refused\n"
    "  adopt         let a new key continue a release series\n"
    "  index         write and sign the release index of a directory of envelopes\n"
    "  countersign   add a key's signature to releases a series signed before\n"
    "  refresh-index sign the current release index again with an online key\n\n"
    "'manifest-sign COMMAND --help' describes each; 'manifest-sign --version' prints\n"
    "the version. Exit status: 0 success, 1 failure, 2 command-line error.\n";

const cli::Command* const commands[] = {
    &sign::keygenCommand,      &sign::pubkeyCommand,      &sign::signCommand,
    &sign::signPayloadCommand, &sign::inspectCommand,     &sign::adoptCommand,
    &sign::indexCommand,       &sign::countersignCommand, &sign::refreshIndexCommand};

void beforeCommand() {
    if (sodium_init() < 0) throw cli::Failure("cannot initialise libsodium");
    // Every command holds a seed or a passphrase at some point.
    cli::protectSecrets();
    cli::handleInterruptions();
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Program program{"manifest-sign", overview, commands, beforeCommand};
    try {
        return cli::dispatch(program, {argv + 1, argv + argc});
    } catch (...) {
        return cli::failureStatus(program.name, std::current_exception());
    }
}
