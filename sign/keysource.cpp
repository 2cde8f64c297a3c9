#include "sign/keysource.hpp"

#include "cli/failure.hpp"
#include "cli/files.hpp"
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
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

void requireOneKeySource(const cli::Options& options) {
    if (options.has("secret-key") == options.has("ssh-agent")) {
        throw UsageError("give either -s SECRET_FILE or --ssh-agent PUBKEY");
    }
    if (options.has("ssh-agent") && options.has("passphrase-file")) {
        throw UsageError("--passphrase-file goes with -s, not with --ssh-agent");
    }
}

std::unique_ptr<SigningKey> signingKey(const cli::Options& options) {
    if (const auto* agent = options.optional("ssh-agent")) {
        return std::make_unique<AgentKey>(publicKeyArgument(*agent));
    }
    auto pair = std::make_unique<KeyPair>();
    loadKey(options, *pair);
    return pair;
}

std::vector<Input> inputsOf(const cli::Options& options, std::vector<Input> others) {
    if (const auto* key = options.optional("secret-key")) {
        others.push_back({*key, "secret key file"});
    }
    if (const auto* file = options.optional("passphrase-file")) {
        others.push_back({*file, "passphrase file"});
    }
    return others;
}

void emit(const std::string& target, const std::string& envelope) {
    if (target.empty()) {
        cli::print(envelope);
    } else {
        cli::replaceFile(target, envelope);
    }
}

}  // namespace sign
