// A frozen copy of the keyring reader as released before keys had a scope
// and keyrings a threshold (cli/keyring.hpp and cli/keyring.cpp at
// commit 9862b67, with only this note, the namespace and the include
// changed), built for the compatibility test alone: a keyring that uses a
// scope or a threshold must be refused by the installers already out
// there, and this is their reader. Never edit it to follow the current one.
//
// The keys an installation trusts, and the keys it no longer trusts.
//
// A keyring file holds one key per line:
//
//   KEY [not-before=DATE] [not-after=DATE] [COMMENT...]
//
// KEY is a public key as manifest-verify takes it; DATE is YYYY-MM-DD
// (midnight UTC) or YYYY-MM-DDTHH:MM:SSZ, and the key is valid from
// not-before to not-after, both included. Any word with "=" right after the
// key must be one of those two options, so a misspelt limit is an error
// rather than a comment that silently lifts it. The rest of the line is the
// key's comment, its name in messages. Blank lines and lines that begin
// with "#" are ignored.
//
// A revocation file holds one key per line, optionally followed by a
// comment; a key found there is never trusted, whatever the keyring says.
// Either file that cannot be read, is not UTF-8 or breaks a rule on any
// line is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace keyring_v1 {

inline constexpr std::size_t maxKeyringBytes = 64 * 1024;
inline constexpr std::size_t maxRevocationBytes = 64 * 1024;

struct TrustedKey {
    std::string text;  // the key as base64url without padding, one spelling per key
    std::optional<std::int64_t> notBefore;
    std::optional<std::int64_t> notAfter;
    std::string comment;
    std::size_t line = 0;
};

// Whether a key of the keyring may verify anything now.
enum class Standing { trusted, notYetValid, expired, revoked };

struct Keyring {
    std::string path;
    std::string revocationPath;  // empty when none was given
    std::vector<TrustedKey> keys;
    std::set<std::string> revoked;  // in TrustedKey::text's spelling

    Standing standingOf(const TrustedKey& key, std::int64_t at) const;
    // How messages name the key: its comment, else its line.
    std::string nameOf(const TrustedKey& key) const;
    // Why the key cannot verify now, in a few words ("revoked in 'r'",
    // "valid only until ..."), for a key whose standing is not trusted.
    std::string whyNotTrusted(const TrustedKey& key, std::int64_t at) const;
};

// The keyring at `path`, with the keys listed in the revocation file at
// `revocationPath` (when not empty) marked as revoked. Throws Failure naming
// the file and the line for anything it cannot read.
Keyring loadKeyring(const std::string& path, const std::string& revocationPath);

}  // namespace keyring_v1
