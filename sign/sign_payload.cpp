// manifest-sign sign-payload: a manifest JSON file signed as it is.
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/envelope.hpp"
#include "sign/commands.hpp"
#include "sign/json_position.hpp"
#include "sign/keysource.hpp"
#include "sign/signing.hpp"
#include "sign/times.hpp"

namespace sign {
namespace {

// The payload's manifest; a payload that is not strict JSON is refused with
// the byte and key where it breaks the rule.
mv::Manifest manifestOf(const std::string& payload) {
    // A second parse for the fault's place is made only when the JSON rule itself is broken.
    // Should findJsonFault find nothing, control falls through to validManifest, which still
    // refuses the payload but without a position.
    const auto check = mv::checkManifest(payload);
    if (check.refusal == mv::Refusal::json) {
        if (const auto fault = findJsonFault(payload)) {
            throw cli::Failure(
                "invalid manifest: the payload is not one JSON object with each key "
                "once: " +
                describe(*fault));
        }
    }
    // Refusals other than JSON are thrown from here, and so is a grootte problem, which
    // checkManifest lets pass.
    return validManifest(payload);
}

int signPayload(const cli::Options& options) {
    requireOneKeySource(options);
    const std::string& path = options.positionals()[0];
    const std::string target = options.has("output") ? options.required("output") : "";
    // Built before the output check because run.ledgerPath is one of the inputs that the target is
    // compared with.
    SeriesRun run(options);
    if (!target.empty()) {
        requireReplaceable(target,
                           inputsOf(options, {{path, "payload file"}, {run.ledgerPath, "ledger"}}));
    }
    // No envelope can carry more than this much payload.
    const std::string payload = cli::readFile(path, mv::maxEnvelopeBytes, "payload file");
    const mv::Manifest manifest = manifestOf(payload);
    // Read once, so the validity check and the ledger record go by the same moment.
    const std::int64_t now = nowSeconds();
    requireLastingValidity(manifest.geldig_tot, now, options.has("allow-expired"),
                           "the payload's geldig_tot");
    const std::vector<Signed> items = {{manifest.naam, manifest.sha256}};
    // Both ledger checks come before signingKeys, so a volg or item they refuse ends the run
    // before a signature exists.
    run.ledger.requireWithinStep(manifest.volg, options.has("allow-volg-jump"));
    run.ledger.requireAllowed(manifest.volg, items, options.has("allow-rollback"));
    const auto keys = signingKeys(options, run.publicKeys);
    const std::string envelope = makeEnvelope(payload, *keys.front());
    // Recording follows makeEnvelope, so a payload refused there leaves no entry, and precedes
    // emit, so if recording throws, no envelope has been handed out.
    run.record(manifest.volg, items, now);
    emit(target, envelope);
    reportSigned(options, manifest.naam, manifest.volg, run.publicKeys.front(), target);
    return 0;
}

}  // namespace

const cli::Command signPayloadCommand{
    "sign-payload",
    {secretKeyOption, passphraseFileOption, sshAgentOption, helpOption, outputOption, ledgerOption,
     allowExpiredOption, allowRollbackOption, allowVolgJumpOption, newSeriesOption, quietOption},
    1,
    "usage: manifest-sign sign-payload (-s SECRET_FILE [--passphrase-file F] | --ssh-agent "
    "PUBKEY)\n"
    "         PAYLOAD_FILE [-o OUT] [--allow-expired] [--allow-rollback] [--allow-volg-jump]\n"
    "         [--ledger FILE] [--new-series] [-q | --quiet]\n"
    "Signs the bytes of PAYLOAD_FILE as they are; they must form a valid manifest whose\n"
    "geldig_tot is more than an hour away (unless --allow-expired), and its volg must\n"
    "pass the series' ledger as for sign.\n",
    signPayload};

}  // namespace sign
