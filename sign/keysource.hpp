// Where the signing commands get their key and put their envelopes: the
// options they share, the key unlocked once per run (a key file or an SSH
// agent), the files a run reads (which no output may replace), and the
// output itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "sign/io.hpp"
#include "sign/keyfile.hpp"
#include "sign/ledger.hpp"
#include "sign/release_files.hpp"

namespace sign {

inline const cli::Option secretKeyOption{"secret-key", 's', true};
inline const cli::Option passphraseFileOption{"passphrase-file", 0, true};
inline const cli::Option sshAgentOption{"ssh-agent", 0, true};
// The same three for the commands that sign with several keys in one run.
inline const cli::Option secretKeysOption{"secret-key", 's', true, true};
inline const cli::Option passphraseFilesOption{"passphrase-file", 0, true, true};
inline const cli::Option sshAgentsOption{"ssh-agent", 0, true, true};
inline const cli::Option newSeriesOption{"new-series", 0, false};
inline const cli::Option allowVolgJumpOption{"allow-volg-jump", 0, false};
inline const cli::Option helpOption{"help", 'h', false};
inline const cli::Option outputOption{"output", 'o', true};
inline const cli::Option ledgerOption{"ledger", 0, true};
inline const cli::Option allowExpiredOption{"allow-expired", 0, false};
inline const cli::Option allowRollbackOption{"allow-rollback", 0, false};
inline const cli::Option quietOption{"quiet", 'q', false};

// The key file of -s, unlocked with --passphrase-file or a passphrase asked
// on the terminal.
void loadKey(const cli::Options& options, KeyPair& pair);

// The key file at `path`, unlocked with `passphrase` when given (the first
// line of a passphrase file), else with a passphrase asked on the terminal.
void loadKeyFile(const std::string& path, const Passphrase* passphrase, KeyPair& pair);

// The volg of --volg: a number, or absent for "next" (the ledger's next
// free one). Anything else is a UsageError, said before any work.
std::optional<std::int64_t> requestedVolg(const cli::Options& options);

// Exactly one source of signatures: a key file, or an agent.
void requireOneKeySource(const cli::Options& options);

// One source of signatures or more: key files (-s, each with its
// --passphrase-file, or one for all) and agent keys (--ssh-agent).
void requireKeySources(const cli::Options& options);

// The public keys of the run, known before any is unlocked, in the order
// the run signs with them: every key file's (its `public` line) in the
// order given, then every agent key's. A key given twice is refused.
std::vector<std::string> publicKeysOf(const cli::Options& options);

// The keys, unlocked once for the whole run, in the order of publicKeysOf;
// refused unless they are `expected` (what publicKeysOf said), so a key
// file swapped meanwhile signs nothing.
std::vector<std::unique_ptr<SigningKey>> signingKeys(const cli::Options& options,
                                                     const std::vector<std::string>& expected);

// The files the run reads, `others` and the key and passphrase files: an
// output must never be one of them.
std::vector<Input> inputsOf(const cli::Options& options, std::vector<Input> others);

// The ledger of what the run's first key has signed: --ledger FILE; else
// beside the first secret key file (SECRET_FILE.ledger); else, for an
// agent's key, $XDG_CONFIG_HOME/manifest-sign/PUBKEY.ledger (~/.config when
// unset), its directories made private when missing.
std::string ledgerPath(const cli::Options& options, const std::string& publicKeyText);

// The run's series: the keys' public texts and their ledger, opened and
// locked before any key is unlocked and kept locked until the run's lines
// are synced. Refuses a key the series has not adopted, and a run that
// would start a new series with a key that belongs to another one (the
// registry, sign/registry.hpp) unless --new-series says it is meant.
struct SeriesRun {
    explicit SeriesRun(const cli::Options& options);

    // Records the run's signatures in the ledger (Ledger::record) and the
    // keys' series in the registry.
    void record(std::int64_t volg, const std::vector<Signed>& items, std::int64_t now);
    void record(const std::vector<std::pair<std::int64_t, Signed>>& releases, std::int64_t now);

    // The keys of the series, whose envelopes the run leaves in place.
    OtherKeys seriesKeys() const;

    std::vector<std::string> publicKeys;
    std::string ledgerPath;
    Ledger ledger;
};

// Writes an envelope to `target`, or to stdout when `target` is empty.
void emit(const std::string& target, const std::string& envelope);

// One line on stderr for an envelope written, unless --quiet: "signed NAAM
// volg N key KEY8 to TARGET", KEY8 the first 8 characters of the key's text
// and TARGET the output's path, or "standard output".
void reportSigned(const cli::Options& options, const std::string& naam, std::int64_t volg,
                  const std::string& publicKeyText, const std::string& target);

}  // namespace sign
