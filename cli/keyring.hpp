// The keys an installation trusts, and the keys it no longer trusts.
//
// A keyring file holds one key per line:
//
//   KEY [not-before=DATE] [not-after=DATE] [scope=PATTERN] [COMMENT...]
//
// KEY is a public key as manifest-verify takes it; DATE is YYYY-MM-DD
// (midnight UTC) or YYYY-MM-DDTHH:MM:SSZ, and the key is valid from
// not-before to not-after, both included. With a scope the key counts only
// for the releases whose naam matches PATTERN (the --series language), so
// an online key can re-sign the daily index and nothing else. Any word with
// "=" right after the key must be one of those options, so a misspelt limit
// is an error rather than a comment that silently lifts it. The rest of the
// line is the key's comment, its name in messages. A line
//
//   threshold K PATTERN
//
// requires K distinct trusted keys for the releases whose naam matches
// PATTERN (one key otherwise; the highest K where several match). Blank
// lines and lines that begin with "#" are ignored.
//
// Older installers refuse a keyring that uses a scope or a threshold, as
// they must: "scope=" right after a key is an unknown option to them, and a
// threshold line does not begin with a key.
//
// A revocation file holds one key per line, optionally followed by a
// comment; a key found there is never trusted, whatever the keyring says.
// Either file that cannot be read, is not UTF-8 or breaks a rule on any
// line is refused as a whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

inline constexpr std::size_t maxKeyringBytes = 64 * 1024;
inline constexpr std::size_t maxRevocationBytes = 64 * 1024;

struct TrustedKey {
    std::string text;  // the key as base64url without padding, one spelling per key
    std::optional<std::int64_t> notBefore;
    std::optional<std::int64_t> notAfter;
    std::string scope;  // a naam pattern; empty: every naam
    std::string comment;
    std::size_t line = 0;
};

// "threshold K PATTERN": K distinct keys for a naam matching PATTERN.
struct Threshold {
    std::size_t keys = 1;
    std::string pattern;  // empty for the default of one key
    std::size_t line = 0;
};

// Whether a key of the keyring may verify anything now.
enum class Standing { trusted, notYetValid, expired, revoked };

// A file as it was read: which file it is, whatever path led to it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct Keyring {
    std::string path;
    std::string revocationPath;  // empty when none was given
    std::vector<TrustedKey> keys;
    std::vector<Threshold> thresholds;
    std::set<std::string> revoked;  // in TrustedKey::text's spelling
    // The files read, so that the keyring in force is known under any path.
    std::optional<FileIdentity> file;
    std::optional<FileIdentity> revocationFile;

    Standing standingOf(const TrustedKey& key, std::int64_t at) const;
    // How messages name the key: its comment, else its line.
    std::string nameOf(const TrustedKey& key) const;
    // Why the key cannot verify now, in a few words ("revoked in 'r'",
    // "valid only until ..."), for a key whose standing is not trusted.
    std::string whyNotTrusted(const TrustedKey& key, std::int64_t at) const;
    // Whether the key's scope lets it sign a release named `naam`.
    bool mayCover(const TrustedKey& key, std::string_view naam) const;
    // Whether the key is an index key for the index named `indexNaam`: its
    // scope is that naam alone (a pattern without a wildcard that matches
    // it). An index key only vouches again for what the other keys (release
    // keys) signed: its envelope of the index counts only beside a release
    // key's envelope of the same naam, sha256 and volg, that one counting
    // for presence even once its geldig_tot has passed
    // (install/admission.hpp, admitIndex). So a stolen index key can keep
    // the index it finds alive (a freeze), and can never list a release.
    bool isIndexKey(const TrustedKey& key, std::string_view indexNaam) const;
    // How many distinct keys a release named `naam` needs: the highest
    // threshold whose pattern it matches, else one key.
    Threshold thresholdFor(std::string_view naam) const;
};

// A keyring or revocation file: the path that names it, and the file read
// when that is another (a keyring or revocation release is read from its
// copy, and named as its package).
struct KeyringSource {
    // Implicit: a path is the source that reads it.
    KeyringSource(std::string path_) : path(std::move(path_)) {}
    KeyringSource(std::string path_, std::string readFrom_)
        : path(std::move(path_)), readFrom(std::move(readFrom_)) {}
    std::string path;
    std::string readFrom;  // empty: `path` itself
};

// The keyring `keyringFile`, with the keys listed in `revocationFile` (when
// its path is not empty) marked as revoked. Throws Failure naming the file
// and the line for anything it cannot read.
Keyring loadKeyring(const KeyringSource& keyringFile, const KeyringSource& revocationFile);

}  // namespace installer
