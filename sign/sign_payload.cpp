// manifest-sign sign-payload: a manifest JSON file signed as it is.
#include "cli/files.hpp"
#include "core/envelope.hpp"
#include "sign/commands.hpp"
#include "sign/keysource.hpp"
#include "sign/signing.hpp"

namespace sign {
namespace {

int signPayload(const cli::Options& options) {
    requireOneKeySource(options);
    const std::string& path = options.positionals()[0];
    const std::string target = options.has("output") ? options.required("output") : "";
    if (!target.empty()) requireReplaceable(target, inputsOf(options, {{path, "payload file"}}));
    // No envelope can carry more than this much payload.
    const std::string payload = cli::readFile(path, mv::maxEnvelopeBytes, "payload file");
    const auto key = signingKey(options);
    emit(target, makeEnvelope(payload, *key));
    return 0;
}

}  // namespace

const cli::Command signPayloadCommand{
    "sign-payload",
    {secretKeyOption, passphraseFileOption, sshAgentOption, helpOption, outputOption},
    1,
    "usage: manifest-sign sign-payload (-s SECRET_FILE [--passphrase-file F] | --ssh-agent "
    "PUBKEY)\n"
    "         PAYLOAD_FILE [-o OUT]\n"
    "Signs the bytes of PAYLOAD_FILE as they are; they must form a valid manifest.\n",
    signPayload};

}  // namespace sign
