// The signer's file and terminal access: whole-file reads with a limit,
// new files that never replace an existing one, atomic replacement of an
// output file, streaming SHA-256, and passphrases from a file or the
// terminal. Every failure throws Failure with a message naming the file.
#pragma once

#include <string>
#include <string_view>

#include "secret.hpp"

namespace sign {

// The whole file, refused when longer than `limit` bytes.
std::string readFile(const std::string& path, std::size_t limit, const char* what);

// Creates `path` anew with `mode` and writes `content`; never replaces an
// existing file or follows a link. On failure nothing is left behind.
void createNewFile(const std::string& path, std::string_view content, unsigned mode,
                   const char* what);

// Fails early, before any slow work, when `path` exists already; the
// exclusive create in createNewFile stays the real guard.
void requireAbsent(const std::string& path, const char* what);

// Writes `content` to a temporary file beside `path`, then renames it over
// `path`: readers see the old file or the whole new one, never a part.
void replaceFile(const std::string& path, std::string_view content);

// SHA-256 of the file, as 64 lowercase hex digits, read in fixed-size
// pieces so a package of any size takes constant memory.
std::string sha256OfFile(const std::string& path);

// The first line of the file, without its line ending.
void readPassphraseFile(const std::string& path, Passphrase& passphrase);

// Asks on the terminal with echo off. Throws when there is no terminal.
void askPassphrase(const char* prompt, Passphrase& passphrase);

}  // namespace sign
