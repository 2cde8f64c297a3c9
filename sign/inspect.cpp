// manifest-sign inspect KEY ENVELOPE: why an envelope is refused, for the
// people debugging a pipeline (manifest-verify itself stays silent). The
// verdict comes from the verifier's own core, exactly as the command
// reaches it.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "sign/commands.hpp"
#include "sign/io.hpp"
#include "sign/signing.hpp"

namespace sign {

using cli::Options;
using cli::print;
using cli::quote;
namespace {

using Json = nlohmann::ordered_json;

// A JSON value as one escaped line.
std::string shown(const Json& value) {
    return quote(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The payload's JSON, when the envelope opens under the key and parses.
Json payloadOf(const mv::Key& key, const std::string& file) {
    const auto payload = mv::openEnvelope(file, key);
    if (!payload) return Json();
    return Json::parse(*payload, nullptr, false);
}

// What the refused field holds, and for naam which part of its rule fails.
void explainField(const Json& manifest, mv::Refusal refusal) {
    const std::string name(mv::refusalName(refusal));
    const auto found = manifest.find(name);
    if (found == manifest.end()) {
        print("value: missing\n");
        return;
    }
    print("value: " + shown(*found) + "\n");
    if (refusal == mv::Refusal::naam && found->is_string()) {
        print("rule: " + naamProblem(found->get<std::string>()) + "\n");
    }
}

int inspect(const cli::Options& options) {
    const std::string& keyText = options.positionals()[0];
    const std::string& path = options.positionals()[1];
    // The key first, and the file read as the command reads it.
    const auto key = mv::keyFromText(keyText);
    const auto file = key ? mv::readEnvelopeFile(path.c_str()) : std::nullopt;
    mv::Refusal why = key ? mv::Refusal::read : mv::Refusal::key;
    const auto manifest = file ? mv::verifyEnvelope(keyText, *file, &why) : std::nullopt;
    if (!manifest) {
        print("verdict: refused\nstage: " + std::string(mv::refusalName(why)) +
              "\nreason: " + std::string(mv::refusalText(why)) + "\n");
        if (why >= mv::Refusal::soort) explainField(payloadOf(*key, *file), why);
        return 1;
    }
    print("verdict: valid\n" + mv::summaryText(*manifest));
    const Json payload = payloadOf(*key, *file);
    for (const auto& [name, value] : payload.items()) {
        if (name == "soort" || name == "naam" || name == "sha256" || name == "volg" ||
            name == "geldig_tot") {
            continue;
        }
        print("other: " + quote(name) + " = " + shown(value) + "\n");
    }
    return 0;
}

}  // namespace

const cli::Command inspectCommand{
    "inspect",
    {{"help", 'h', false}},
    2,
    "usage: manifest-sign inspect KEY ENVELOPE\n"
    "Says why manifest-verify accepts or refuses ENVELOPE under KEY: for a refusal, the\n"
    "first stage that refused, the reason and, where it helps, the offending value; for\n"
    "a valid envelope, the summary and the payload's other keys. Exit status: 0 valid,\n"
    "1 refused, 2 command-line error.\n",
    inspect};

}  // namespace sign
