// manifest-sign inspect KEY ENVELOPE: why an envelope is refused, for the
// people debugging a pipeline (manifest-verify itself stays silent). The
// verdict comes from the verifier's own core, exactly as the command
// reaches it.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "sign/agent.hpp"
#include "sign/commands.hpp"
#include "sign/io.hpp"
#include "sign/json_position.hpp"
#include "sign/signing.hpp"
#include "sign/times.hpp"

namespace sign {

using cli::Options;
using cli::print;
using cli::quote;
namespace {

// The payload, when the envelope opens under the key.
std::string payloadOf(const mv::Key& key, const std::string& file) {
    return mv::openEnvelope(file, key).value_or("");
}

// The text of the top-level value `name` as written in the payload.
std::optional<std::string> writtenValue(const std::string& payload, std::string_view name) {
    for (const auto& [key, value] : writtenValues(payload)) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// What the refused field holds, and for naam which part of its rule fails.
void explainField(const std::string& payload, mv::Refusal refusal) {
    if (refusal == mv::Refusal::json) {
        if (const auto fault = findJsonFault(payload)) print("at: " + describe(*fault) + "\n");
        return;
    }
    const std::string name(mv::refusalName(refusal));
    const auto written = writtenValue(payload, name);
    if (!written) {
        print("value: missing\n");
        return;
    }
    print("value: " + quote(*written) + "\n");
    const auto parsed = nlohmann::json::parse(*written, nullptr, false);
    if (refusal == mv::Refusal::naam && parsed.is_string()) {
        print("rule: " + naamProblem(parsed.get<std::string>()) + "\n");
    }
}

// How long the manifest stays valid: consumers refuse it after geldig_tot.
std::string expiry(std::int64_t geldigTot, std::int64_t now) {
    const std::string when = shownTime(geldigTot);
    if (geldigTot <= now) {
        return "expired: geldig_tot " + when + " has passed; consumers refuse this manifest";
    }
    if (geldigTot - now <= expiresSoonSeconds) {
        return "expires soon: geldig_tot " + when + " is less than " +
               std::to_string(expiresSoonSeconds / 86400) + " days away";
    }
    return "valid until " + when;
}

// The key as every command takes it: its text, or a public key file's path.
std::string keyTextOf(const std::string& argument) {
    struct stat info;
    if (mv::keyFromText(argument) || ::stat(argument.c_str(), &info) != 0) return argument;
    return publicKeyArgument(argument).text();
}

int inspect(const cli::Options& options) {
    const std::string& path = options.positionals()[1];
    cli::requireEnvelopeInItsPlace(path, options.positionals()[0],
                                   "manifest-sign inspect KEY ENVELOPE");
    const std::string keyText = keyTextOf(options.positionals()[0]);
    // The key first, then the file, opened as a consumer opens it: a FIFO
    // or a file of the kernel's is refused by name instead of waited on.
    const auto key = mv::keyFromText(keyText);
    const auto file =
        key ? mv::readBounded(cli::openForReading(path, "envelope").get(), mv::maxEnvelopeBytes)
            : std::nullopt;
    mv::Refusal why = key ? mv::Refusal::read : mv::Refusal::key;
    const auto manifest = file ? mv::verifyEnvelope(keyText, *file, &why) : std::nullopt;
    if (!manifest) {
        print("verdict: refused\nstage: " + std::string(mv::refusalName(why)) +
              "\nreason: " + std::string(mv::refusalText(why)) + "\n");
        if (why == mv::Refusal::key) {
            print("rule: KEY is the key's 43-character text or the path of a public key file\n");
        }
        if (why >= mv::Refusal::json) explainField(payloadOf(*key, *file), why);
        return 1;
    }
    // A consumer refuses a manifest at geldig_tot itself, and so does the
    // exit status: 0 only for what a consumer trusting KEY would take now.
    const std::int64_t now = nowSeconds();
    const bool expired = manifest->geldig_tot <= now;
    print(std::string(expired ? "verdict: expired\n" : "verdict: valid\n") +
          mv::summaryText(*manifest));
    // The package's size, which consumers that fetch bound the download by.
    if (manifest->grootte) print("grootte=" + std::to_string(*manifest->grootte) + "\n");
    if (manifest->grootteBroken) {
        print("grootte: " + mv::grootteProblem(*manifest) + "; consumers that fetch refuse it\n");
    }
    print("expiry: " + expiry(manifest->geldig_tot, now) + "\n");
    const std::string payload = payloadOf(*key, *file);
    for (const auto& [name, value] : writtenValues(payload)) {
        if (name == "soort" || name == "naam" || name == "sha256" || name == "volg" ||
            name == "geldig_tot" || (name == "grootte" && manifest->grootte)) {
            continue;
        }
        print("other: " + quote(name) + " = " + quote(value) + "\n");
    }
    return expired ? 1 : 0;
}

}  // namespace

const cli::Command inspectCommand{
    "inspect",
    {{"help", 'h', false}},
    2,
    "usage: manifest-sign inspect KEY ENVELOPE\n"
    "Says why manifest-verify accepts or refuses ENVELOPE under KEY (the key's text, or\n"
    "the path of a public key file): for a refusal, the first stage that refused, the\n"
    "reason and, where it helps, the offending value as written or the byte where the\n"
    "JSON breaks; for an envelope it accepts, the summary, the package's size\n"
    "(grootte) when it gives one, whether it has expired (verdict: expired) or expires\n"
    "soon, and the payload's other keys as written.\n"
    "Exit status: 0 valid and not expired (a consumer trusting KEY would take it now),\n"
    "1 refused or expired (geldig_tot at or before now), 2 command-line error.\n",
    inspect};

}  // namespace sign
