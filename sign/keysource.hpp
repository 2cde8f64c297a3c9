// Where the signing commands get their key and put their envelopes: the
// options they share, the key unlocked once per run (a key file or an SSH
// agent), the files a run reads (which no output may replace), and the
// output itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "sign/io.hpp"
#include "sign/keyfile.hpp"

namespace sign {

inline const cli::Option secretKeyOption{"secret-key", 's', true};
inline const cli::Option passphraseFileOption{"passphrase-file", 0, true};
inline const cli::Option sshAgentOption{"ssh-agent", 0, true};
inline const cli::Option helpOption{"help", 'h', false};
inline const cli::Option outputOption{"output", 'o', true};

// The key file of -s, unlocked with --passphrase-file or a passphrase asked
// on the terminal.
void loadKey(const cli::Options& options, KeyPair& pair);

// Exactly one source of signatures: a key file, or an agent.
void requireOneKeySource(const cli::Options& options);

// The key, unlocked once for the whole run.
std::unique_ptr<SigningKey> signingKey(const cli::Options& options);

// The files the run reads, `others` and the key and passphrase files: an
// output must never be one of them.
std::vector<Input> inputsOf(const cli::Options& options, std::vector<Input> others);

// Writes an envelope to `target`, or to stdout when `target` is empty.
void emit(const std::string& target, const std::string& envelope);

}  // namespace sign
