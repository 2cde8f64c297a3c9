// manifest-sign adopt: a new key joins a release series, so that its
// signatures continue the series' volg instead of starting again at 1.
#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "sign/agent.hpp"
#include "sign/commands.hpp"
#include "sign/keysource.hpp"
#include "sign/ledger.hpp"
#include "sign/registry.hpp"
#include "sign/times.hpp"

namespace sign {
namespace {

int adopt(const cli::Options& options) {
    if (!options.has("ledger") || !options.has("key")) {
        throw cli::UsageError(
            "give the series' ledger with --ledger FILE and the new key with --key PUBKEY");
    }
    const std::string& path = options.required("ledger");
    // An option, not an argument: a key's text may begin with '-'.
    const std::string key = publicKeyArgument(options.required("key")).text();
    // The key's record goes where only this user may change it, or nowhere.
    requireTrustedRecords({key});
    // Never created here: a mistyped path must not start a series of its own.
    Ledger ledger(path, false);
    const auto before = ledger.adopt(key, nowSeconds());
    // So that a run of the new key that forgets --ledger is refused rather
    // than starting a series of its own (sign/registry.hpp).
    recordSeries(key, path);
    if (options.has("quiet")) return 0;
    const std::string where = "ledger " + cli::quote(path) + ": key " + key;
    cli::reportProblem(
        "manifest-sign",
        before ? where + " was adopted on line " + std::to_string(*before) + "; nothing written"
               : where + " adopted after volg " + std::to_string(ledger.nextVolg() - 1) +
                     "; its --volg next is " + std::to_string(ledger.nextVolg()));
    return 0;
}

}  // namespace

const cli::Command adoptCommand{
    "adopt",
    {ledgerOption, {"key", 0, true}, helpOption, quietOption},
    0,
    "usage: manifest-sign adopt --ledger FILE --key PUBKEY [-q | --quiet]\n"
    "Adds the key PUBKEY (its 43-character text, or the path of its public key file)\n"
    "to the release series whose ledger is FILE, after the series' highest volg. From\n"
    "then on the key signs with --ledger FILE and --volg next continues the series;\n"
    "a volg is never given to two different releases, whichever key signs. The ledger\n"
    "must exist (the series' first key made it). A key already adopted is reported,\n"
    "and nothing is written (exit status 0). The key's series is recorded in\n"
    "~/.config/manifest-sign/PUBKEY.series, so that a run of the key without --ledger\n"
    "is refused instead of starting a new series.\n",
    adopt};

}  // namespace sign
