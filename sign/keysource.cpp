/*
 * Turns the options of a signing run into its keys, its ledger and its output. The public keys are
 * read first, without a passphrase, and SeriesRun opens the ledger from them; signingKeys then
 * unlocks the keys and compares them with those texts. Both lists put key files before agent keys,
 * and that shared order lets them be compared by index. requireKeySources has to run before
 * signingKeys, which relies on its count of passphrase files. After signing, record writes the
 * ledger and then the registry.
 */
#include "sign/keysource.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "core/manifest.hpp"
#include "sign/agent.hpp"
#include "sign/registry.hpp"

namespace sign {

using cli::Failure;
using cli::quote;
using cli::UsageError;

// The passphrase is fetched through a callback that decodeKeyFile may call more than once. The
// count kept here serves the wording of the prompt; the limit on tries is not enforced in this
// function.
void loadKeyFile(const std::string& path, const Passphrase* passphrase, KeyPair& pair) {
    SecretText content(maxKeyFileBytes);
    readKeyFile(path, content);
    int asked = 0;
    const auto ask = [&](Passphrase& into) {
        if (passphrase) {
            into.append(passphrase->view());
            return;
        }
        const std::string prompt = "Passphrase for " + quote(path) + ": ";
        if (++asked == 1) {
            askPassphrase(prompt, into);
        } else {
            askPassphrase("Wrong passphrase, or the key file was changed (try " +
                              std::to_string(asked) + " of " + std::to_string(passphraseTries) +
                              "). " + prompt,
                          into);
        }
    };
    try {
        decodeKeyFile(content.view(), ask, passphrase != nullptr, pair);
    } catch (const Failure& failure) {
        // decodeKeyFile is not given the path, so its failures get the file's name here.
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

void loadKey(const cli::Options& options, KeyPair& pair) {
    std::optional<Passphrase> passphrase;
    if (const auto* file = options.optional("passphrase-file")) {
        readPassphraseFile(*file, passphrase.emplace());
    }
    // A null pointer means that no passphrase file was given, and loadKeyFile then asks on the
    // terminal.
    loadKeyFile(options.required("secret-key"), passphrase ? &*passphrase : nullptr, pair);
}

// The volg of the run: a number, or "next" for the ledger's next free one.
// Anything else is a mistake on the command line, said before any work.
std::optional<std::int64_t> requestedVolg(const cli::Options& options) {
    const std::string& text = options.required("volg");
    if (text == "next") return std::nullopt;
    std::int64_t value = 0;
    // from_chars stops at the first character it cannot use: 12x yields 12 and is caught because
    // `end` is not the end of the text. A number too large for 64 bits is caught by `error`. A
    // minus sign would be parsed, so it has its own test.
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
    // Equal answers mean that both or neither were given.
    if (options.has("secret-key") == options.has("ssh-agent")) {
        throw UsageError("give either -s SECRET_FILE or --ssh-agent PUBKEY");
    }
    requireKeySources(options);
}

void requireKeySources(const cli::Options& options) {
    const auto& files = options.all("secret-key");
    if (files.empty() && !options.has("ssh-agent")) {
        throw UsageError(
            "give -s SECRET_FILE or --ssh-agent PUBKEY (each may be given more than "
            "once, to sign with several keys)");
    }
    const auto& passphrases = options.all("passphrase-file");
    if (!passphrases.empty() && files.empty()) {
        throw UsageError("--passphrase-file goes with -s, not with --ssh-agent");
    }
    // Three -s may come with no passphrase file, with one or with three; with two, a key would be
    // left without its own.
    if (passphrases.size() > 1 && passphrases.size() != files.size()) {
        throw UsageError(
            "give --passphrase-file once for every -s, in the same order, or once "
            "for all of them");
    }
}

namespace {

// Needs no passphrase, since the text comes from what the file states openly. Nothing here proves
// that the secret part belongs to it; signingKeys compares the two after unlocking.
std::string storedPublicKeyOf(const std::string& path) {
    SecretText content(maxKeyFileBytes);
    readKeyFile(path, content);
    try {
        return storedPublicKey(content.view()).text();
    } catch (const Failure& failure) {
        throw Failure("key file " + quote(path) + ": " + failure.what());
    }
}

// The passphrases of --passphrase-file, each read once: one per key file,
// or one for all of them (also from standard input).
std::vector<std::unique_ptr<Passphrase>> givenPassphrases(const cli::Options& options) {
    std::vector<std::unique_ptr<Passphrase>> passphrases;
    for (const auto& file : options.all("passphrase-file")) {
        // Held by pointer, so that a Passphrase stays where it was filled while the vector grows.
        passphrases.push_back(std::make_unique<Passphrase>());
        readPassphraseFile(file, *passphrases.back());
    }
    return passphrases;
}

}  // namespace

std::vector<std::string> publicKeysOf(const cli::Options& options) {
    std::vector<std::string> keys;
    for (const auto& path : options.all("secret-key")) keys.push_back(storedPublicKeyOf(path));
    for (const auto& agent : options.all("ssh-agent")) {
        keys.push_back(publicKeyArgument(agent).text());
    }
    // Looks for keys[i] among the keys before it, an empty range for the first. Files and agent
    // keys share the list by now, so a file and an agent that name the same key are caught too.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
            keys.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw Failure("the key " + keys[i] +
                          " is given twice; a key signs a release once per run");
        }
    }
    return keys;
}

std::vector<std::unique_ptr<SigningKey>> signingKeys(const cli::Options& options,
                                                     const std::vector<std::string>& expected) {
    std::vector<std::unique_ptr<SigningKey>> keys;
    const auto passphrases = givenPassphrases(options);
    const auto& files = options.all("secret-key");
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto pair = std::make_unique<KeyPair>();
        // With none given, loadKeyFile asks; a single one serves every file. Otherwise
        // passphrases[i] goes with files[i], which stays in range because requireKeySources
        // refused other counts.
        const Passphrase* passphrase = passphrases.empty()       ? nullptr
                                       : passphrases.size() == 1 ? passphrases[0].get()
                                                                 : passphrases[i].get();
        loadKeyFile(files[i], passphrase, *pair);
        keys.push_back(std::move(pair));
    }
    for (const auto& agent : options.all("ssh-agent")) {
        keys.push_back(std::make_unique<AgentKey>(publicKeyArgument(agent)));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i]->publicKeyText() != expected.at(i)) {
            throw Failure("the key changed while the run waited: it was " + expected[i] +
                          ", it is " + keys[i]->publicKeyText() + "; nothing was signed");
        }
    }
    return keys;
}

std::vector<Input> inputsOf(const cli::Options& options, std::vector<Input> others) {
    for (const auto& key : options.all("secret-key")) others.push_back({key, "secret key file"});
    for (const auto& file : options.all("passphrase-file")) {
        if (file != "-") others.push_back({file, "passphrase file"});
    }
    return others;
}

std::string ledgerPath(const cli::Options& options, const std::string& publicKeyText) {
    if (const auto* path = options.optional("ledger")) return *path;
    // publicKeysOf lists key files first, so the key text names the ledger only when the run has
    // agent keys alone.
    if (const auto* key = options.optional("secret-key")) return *key + ".ledger";
    const auto config = configDirectory(true);
    if (!config) {
        throw Failure("no home directory for the ledger of an agent's key; give --ledger FILE");
    }
    // Key text is base64url: safe as a file name.
    return *config + "/" + publicKeyText + ".ledger";
}

namespace {

// A missing ledger is judged before it is created, so that a run refused
// for it leaves no empty ledger behind.
std::string ledgerOnPurpose(const cli::Options& options, const std::vector<std::string>& keys) {
    // The records of the keys' series are trusted or the run is refused,
    // before anything is signed (sign/registry.hpp).
    requireTrustedRecords(keys);
    std::string path = ledgerPath(options, keys.front());
    // lstat does not follow a link, so a dangling one counts as present and is refused by the
    // ledger's own open. Errors other than ENOENT are left to that open as well.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        requireSeriesOnPurpose(false, path, keys, options.has("new-series"));
    }
    return path;
}

}  // namespace

// Members are initialised in the order the struct declares them, and each needs the one before:
// the keys give the path, the path gives the ledger. Reordering the declarations would break this.
SeriesRun::SeriesRun(const cli::Options& options)
    : publicKeys(publicKeysOf(options)),
      ledgerPath(ledgerOnPurpose(options, publicKeys)),
      ledger(ledgerPath, true) {
    for (const auto& key : publicKeys) ledger.requireMember(key);
    // Asked again under the ledger's lock: the file may exist and hold no series, or another run
    // may have written to it since the first check.
    requireSeriesOnPurpose(ledger.holdsSeries(), ledgerPath, publicKeys, options.has("new-series"));
}

void SeriesRun::record(std::int64_t volg, const std::vector<Signed>& items, std::int64_t now) {
    // The ledger goes first: if its write or sync throws, the registry is not told of lines the
    // ledger may lack.
    ledger.record(volg, items, publicKeys, now);
    for (const auto& key : publicKeys) recordSeries(key, ledgerPath);
}

void SeriesRun::record(const std::vector<std::pair<std::int64_t, Signed>>& releases,
                       std::int64_t now) {
    ledger.record(releases, publicKeys, now);
    for (const auto& key : publicKeys) recordSeries(key, ledgerPath);
}

OtherKeys SeriesRun::seriesKeys() const {
    return {ledger.keyTexts(), "of the series (ledger " + quote(ledgerPath) + ")"};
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
