// The signer's own file and terminal access: secret key files read into
// guarded memory, outputs that may only replace an earlier envelope, and
// passphrases from a file or the terminal. Every failure throws
// cli::Failure with a message naming the file, quoted.
#pragma once

#include <string>
#include <vector>

#include "sign/secret.hpp"

namespace sign {

// A secret key file's content, in guarded memory. Refused when the file is
// longer than `limit`, or readable or writable by group or others.
void readKeyFile(const std::string& path, SecretText& content);

// A file the run reads; an output must never be one of them.
struct Input {
    std::string path;
    const char* what;
};

// Refuses an output path that would destroy something: one of `inputs`
// (the same file, by device and inode), or an existing file that is not
// itself an envelope (a regular file of at most 4095 bytes that reads as
// one). A missing file is fine.
void requireReplaceable(const std::string& path, const std::vector<Input>& inputs);

// The same for the entry `name` of the open directory `directoryFd`, shown
// as `shown` in messages.
void requireReplaceableIn(int directoryFd, const std::string& name, const std::string& shown,
                          const std::vector<Input>& inputs);

// The first line of the file ("-": of standard input), without its line
// ending.
void readPassphraseFile(const std::string& path, Passphrase& passphrase);

// Asks on the terminal with echo off, restoring it afterwards and on an
// interruption. Throws when there is no terminal.
void askPassphrase(const std::string& prompt, Passphrase& passphrase);

}  // namespace sign
