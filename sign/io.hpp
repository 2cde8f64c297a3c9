// The signer's file and terminal access: whole-file reads with a limit,
// secret key files read into guarded memory, new files that never replace
// an existing one, atomic and durable replacement of an output file,
// streaming SHA-256, and passphrases from a file or the terminal. Every
// failure throws Failure with a message naming the file, quoted.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sign/cleanup.hpp"
#include "sign/secret.hpp"

namespace sign {

// Writes all of `text` to standard output.
void print(std::string_view text);

// The whole file, refused when longer than `limit` bytes.
std::string readFile(const std::string& path, std::size_t limit, const char* what);

// A secret key file's content, in guarded memory. Refused when the file is
// longer than `limit`, or readable or writable by group or others.
void readKeyFile(const std::string& path, SecretText& content);

// Creates `path` anew with `mode`, writes `content` and makes it durable
// (the file and its directory synced); never replaces an existing file or
// follows a link. The result removes the file again unless it is kept, so
// a failure or an interruption leaves nothing behind.
PendingFile createNewFile(const std::string& path, std::string_view content, unsigned mode,
                          const char* what);

// Fails early, before any slow work, when `path` exists already; the
// exclusive create in createNewFile stays the real guard.
void requireAbsent(const std::string& path, const char* what);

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

// Writes `content` to a temporary file beside `path`, then renames it over
// `path` and syncs the directory: readers see the old file or the whole new
// one, never a part, and a crash after success cannot lose it.
void replaceFile(const std::string& path, std::string_view content);

// The first line of the file, without its line ending.
void readPassphraseFile(const std::string& path, Passphrase& passphrase);

// Asks on the terminal with echo off, restoring it afterwards and on an
// interruption. Throws when there is no terminal.
void askPassphrase(const std::string& prompt, Passphrase& passphrase);

}  // namespace sign
