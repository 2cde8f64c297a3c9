#include "sign/keysource.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "core/manifest.hpp"
#include "sign/agent.hpp"

namespace sign {

using cli::Failure;
using cli::quote;
using cli::UsageError;

void loadKey(const cli::Options& options, KeyPair& pair) {
    const std::string& path = options.required("secret-key");
    SecretText content(maxKeyFileBytes);
    readKeyFile(path, content);
    const auto* passphraseFile = options.optional("passphrase-file");
    int asked = 0;
    const auto ask = [&](Passphrase& passphrase) {
        if (passphraseFile) {
            readPassphraseFile(*passphraseFile, passphrase);
            return;
        }
        const std::string prompt = "Passphrase for " + quote(path) + ": ";
        if (++asked == 1) {
            askPassphrase(prompt, passphrase);
        } else {
            askPassphrase("Wrong passphrase, or the key file was changed (try " +
                              std::to_string(asked) + " of " + std::to_string(passphraseTries) +
                              "). " + prompt,
                          passphrase);
        }
    };
    try {
        decodeKeyFile(content.view(), ask, passphraseFile != nullptr, pair);
    } catch (const Failure& failure) {
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

// The volg of the run: a number, or "next" for the ledger's next free one.
// Anything else is a mistake on the command line, said before any work.
std::optional<std::int64_t> requestedVolg(const cli::Options& options) {
    const std::string& text = options.required("volg");
    if (text == "next") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '-' || error != std::errc() ||
        end != text.data() + text.size() || !mv::countFits(value)) {
        throw UsageError("--volg " + quote(text) +
                         " is neither a whole number from 1 to 9223372036854775807 nor next "
                         "(the one after the highest volg in the ledger)");
    }
    return value;
}

void requireOneKeySource(const cli::Options& options) {
    if (options.has("secret-key") == options.has("ssh-agent")) {
        throw UsageError("give either -s SECRET_FILE or --ssh-agent PUBKEY");
    }
    if (options.has("ssh-agent") && options.has("passphrase-file")) {
        throw UsageError("--passphrase-file goes with -s, not with --ssh-agent");
    }
}

std::string publicKeyOf(const cli::Options& options) {
    if (const auto* agent = options.optional("ssh-agent")) return publicKeyArgument(*agent).text();
    const std::string& path = options.required("secret-key");
    SecretText content(maxKeyFileBytes);
    readKeyFile(path, content);
    try {
        return storedPublicKey(content.view()).text();
    } catch (const Failure& failure) {
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

std::unique_ptr<SigningKey> signingKey(const cli::Options& options, const std::string& expected) {
    std::unique_ptr<SigningKey> key;
    if (const auto* agent = options.optional("ssh-agent")) {
        key = std::make_unique<AgentKey>(publicKeyArgument(*agent));
    } else {
        auto pair = std::make_unique<KeyPair>();
        loadKey(options, *pair);
        key = std::move(pair);
    }
    if (key->publicKeyText() != expected) {
        throw Failure("the key changed while the run waited: it was " + expected + ", it is " +
                      key->publicKeyText() + "; nothing was signed");
    }
    return key;
}

std::vector<Input> inputsOf(const cli::Options& options, std::vector<Input> others) {
    if (const auto* key = options.optional("secret-key")) {
        others.push_back({*key, "secret key file"});
    }
    if (const auto* file = options.optional("passphrase-file"); file && *file != "-") {
        others.push_back({*file, "passphrase file"});
    }
    return others;
}

namespace {

// `path` as a directory, made with mode 0700 when missing.
void makePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Failure(cli::withErrno("cannot create the directory " + quote(path) +
                                     " for the ledger; give one with --ledger FILE"));
    }
}

}  // namespace

std::string ledgerPath(const cli::Options& options, const std::string& publicKeyText) {
    if (const auto* path = options.optional("ledger")) return *path;
    if (const auto* key = options.optional("secret-key")) return *key + ".ledger";
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        config = std::string(home) + "/.config";
    } else {
        throw Failure("no home directory for the ledger of an agent's key; give --ledger FILE");
    }
    makePrivateDirectory(config);
    makePrivateDirectory(config + "/manifest-sign");
    // Key text is base64url: safe as a file name.
    return config + "/manifest-sign/" + publicKeyText + ".ledger";
}

SeriesRun::SeriesRun(const cli::Options& options)
    : publicKey(publicKeyOf(options)),
      ledgerPath(sign::ledgerPath(options, publicKey)),
      ledger(ledgerPath, true) {
    ledger.requireMember(publicKey);
}

void reportSigned(const cli::Options& options, const std::string& naam, std::int64_t volg,
                  const std::string& publicKeyText, const std::string& target) {
    if (options.has("quiet")) return;
    cli::reportProblem("manifest-sign", "signed " + naam + " volg " + std::to_string(volg) +
                                            " key " + publicKeyText.substr(0, 8) + " to " +
                                            (target.empty() ? "standard output" : quote(target)));
}

void emit(const std::string& target, const std::string& envelope) {
    if (target.empty()) {
        cli::print(envelope);
    } else {
        cli::replaceFile(target, envelope);
    }
}

}  // namespace sign
