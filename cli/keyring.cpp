#include "cli/keyring.hpp"

#include <sys/stat.h>

#include "cli/clock.hpp"
#include "cli/failure.hpp"
#include "cli/lines.hpp"
#include "cli/opening.hpp"
#include "cli/release_index.hpp"
#include "cli/series.hpp"
#include "cli/times.hpp"
#include "core/envelope.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

constexpr std::string_view notBeforeOption = "not-before=";
constexpr std::string_view notAfterOption = "not-after=";
constexpr std::string_view scopeOption = "scope=";
constexpr std::string_view thresholdWord = "threshold";

// A keyring or revocation file read whole (from `readFrom` when given: the
// copy about to be installed, named as the package) and cut into lines as
// every file an administrator writes is (LinesOf); its device and inode
// kept, so the file in force is known however it is named.
struct FileLines {
    FileIdentity identity;
    LinesOf lines;
};

FileLines linesOf(const KeyringSource& source, std::size_t limit, const char* what) {
    const std::string name = cli::named(what, source.path);
    const std::string& read = source.readFrom.empty() ? source.path : source.readFrom;
    const mv::Descriptor fd = cli::openForReading(read, what);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw Failure(cli::withErrno("cannot examine " + name));
    return {{info.st_dev, info.st_ino}, LinesOf(cli::readWhole(fd.get(), limit, name), name)};
}

// The key's one spelling (base64url without padding), or absent.
std::optional<std::string> canonicalKey(std::string_view text) {
    const auto key = mv::keyFromText(text);
    if (!key) return std::nullopt;
    return mv::naarB64url({reinterpret_cast<const char*>(key->bytes.data()), key->bytes.size()});
}

std::string keyOnLine(const LinesOf& lines, std::size_t index, std::string_view word) {
    auto key = canonicalKey(word);
    if (!key) lines.refuse(index, quote(word) + " is not a public key (base64url of 32 bytes)");
    return *key;
}

void dateOption(const LinesOf& lines, std::size_t index, std::string_view word,
                std::string_view option, std::optional<std::int64_t>& into) {
    if (into) lines.refuse(index, std::string(option) + " given twice");
    const auto instant = cli::parseUtc(word.substr(option.size()));
    if (!instant) {
        const std::string mistake = cli::missingZone(word.substr(option.size()));
        lines.refuse(index, quote(word) + ": the date must be " + std::string(cli::utcForms) +
                                (mistake.empty() ? "" : "; " + mistake));
    }
    into = *instant;
}

// A limit anywhere but right after the key would be a comment that lifts
// it: refused in any spelling, so a limit is honoured or the file refused,
// never ignored. Only the comment's letters A to Z count, in any case:
// whatever stands between the words (a dash, a space or a punctuation mark
// of any script, every byte of which lies outside ASCII, or nothing) is
// skipped, so "not-after", "not\u2010after", "NOT.AFTER" and "notafter" all
// read as "notafter".
void requireNoLimitIn(const LinesOf& lines, std::size_t index, std::string_view comment,
                      const char* where) {
    std::string letters;
    for (const char c : comment) {
        if (c >= 'A' && c <= 'Z') letters += static_cast<char>(c - 'A' + 'a');
        if (c >= 'a' && c <= 'z') letters += c;
    }
    for (const char* limit : {"notbefore", "notafter"}) {
        if (letters.find(limit) != std::string::npos) {
            lines.refuse(index, std::string(where) + " " + quote(comment) +
                                    " mentions a limit; a limit is written right after the key, "
                                    "as not-before=DATE or not-after=DATE with no spaces");
        }
    }
    if (letters.find("scope") != std::string::npos) {
        lines.refuse(index, std::string(where) + " " + quote(comment) +
                                " mentions a scope; a scope is written right after the key, as "
                                "scope=PATTERN with no spaces");
    }
}

// scope=PATTERN: a naam pattern as --series takes it.
void scopeOn(const LinesOf& lines, std::size_t index, std::string_view word, std::string& into) {
    if (!into.empty()) lines.refuse(index, "scope= given twice");
    const std::string_view pattern = word.substr(scopeOption.size());
    if (const std::string problem = seriesProblem(pattern); !problem.empty()) {
        lines.refuse(index, quote(word) + ": the scope " + problem +
                                " (a naam with * wildcards, e.g. scope=TARQ-OS-index.pkg)");
    }
    into = pattern;
}

// "threshold K PATTERN", nothing more: K a count from 1 (at most the keys
// the keyring lists, checked once they are all read).
Threshold thresholdOn(const LinesOf& lines, std::size_t index) {
    const auto [count, afterCount] = firstWord(firstWord(lines.content(index)).second);
    const auto [pattern, rest] = firstWord(afterCount);
    const std::string form =
        "; write it as 'threshold K PATTERN' (e.g. threshold 2 "
        "TARQ-OS-keyring-*.pkg)";
    const auto keys = cli::countIn(count);
    if (!keys) lines.refuse(index, quote(count) + " is not a number of keys from 1" + form);
    // No keyring within its size limit lists more keys than it has bytes;
    // checked before the count is narrowed to a size.
    if (*keys > static_cast<std::int64_t>(maxKeyringBytes)) {
        lines.refuse(
            index, "the threshold asks for " + std::string(count) + " keys: it could never be met");
    }
    if (pattern.empty() || !rest.empty()) lines.refuse(index, "a threshold is three words" + form);
    if (const std::string problem = seriesProblem(pattern); !problem.empty()) {
        lines.refuse(index, "the threshold's pattern " + quote(pattern) + " " + problem + form);
    }
    return Threshold{static_cast<std::size_t>(*keys), std::string(pattern), index + 1};
}

TrustedKey trustedKeyOn(const LinesOf& lines, std::size_t index) {
    auto [word, rest] = firstWord(lines.content(index));
    TrustedKey key;
    key.text = keyOnLine(lines, index, word);
    key.line = index + 1;
    for (;;) {
        const auto [option, after] = firstWord(rest);
        if (option.find('=') == std::string_view::npos) break;
        if (option.starts_with(notBeforeOption)) {
            dateOption(lines, index, option, notBeforeOption, key.notBefore);
        } else if (option.starts_with(notAfterOption)) {
            dateOption(lines, index, option, notAfterOption, key.notAfter);
        } else if (option.starts_with(scopeOption)) {
            scopeOn(lines, index, option, key.scope);
        } else {
            lines.refuse(index, "unknown option " + quote(option) +
                                    " (only not-before=, not-after= and scope= are known)");
        }
        rest = after;
    }
    if (key.notBefore && key.notAfter && *key.notAfter < *key.notBefore) {
        lines.refuse(index, "not-after lies before not-before: the key could never be valid");
    }
    requireNoLimitIn(lines, index, rest, "the comment");
    key.comment = std::string(rest);
    return key;
}

}  // namespace

Standing Keyring::standingOf(const TrustedKey& key, std::int64_t at) const {
    if (revoked.contains(key.text)) return Standing::revoked;
    if (key.notBefore && at < *key.notBefore) return Standing::notYetValid;
    if (key.notAfter && at > *key.notAfter) return Standing::expired;
    return Standing::trusted;
}

bool Keyring::mayCover(const TrustedKey& key, std::string_view naam) const {
    return key.scope.empty() || inSeries(naam, key.scope);
}

bool Keyring::isIndexKey(const TrustedKey& key, std::string_view indexNaam) const {
    return !key.scope.empty() && key.scope.find_first_of("*?[\\") == std::string::npos &&
           inSeries(indexNaam, key.scope);
}

Threshold Keyring::thresholdFor(std::string_view naam) const {
    Threshold highest;
    for (const auto& threshold : thresholds) {
        if (threshold.keys > highest.keys && inSeries(naam, threshold.pattern)) {
            highest = threshold;
        }
    }
    return highest;
}

std::string Keyring::nameOf(const TrustedKey& key) const {
    if (!key.comment.empty()) return quote(key.comment);
    return "the key on line " + std::to_string(key.line) + " of " + quote(path);
}

std::string Keyring::whyNotTrusted(const TrustedKey& key, std::int64_t at) const {
    switch (standingOf(key, at)) {
        case Standing::revoked: return "is revoked in " + quote(revocationPath);
        case Standing::notYetValid: return "is valid only from " + cli::utcText(*key.notBefore);
        case Standing::expired: return "was valid only until " + cli::utcText(*key.notAfter);
        case Standing::trusted: break;
    }
    return "is trusted";
}

Keyring loadKeyring(const KeyringSource& keyringFile, const KeyringSource& revocationFile) {
    const std::string& path = keyringFile.path;
    const std::string& revocationPath = revocationFile.path;
    Keyring keyring;
    keyring.path = path;
    keyring.revocationPath = revocationPath;
    const FileLines keyringLines = linesOf(keyringFile, maxKeyringBytes, "keyring");
    const LinesOf& lines = keyringLines.lines;
    keyring.file = keyringLines.identity;
    std::set<std::string> seen;
    std::set<std::string> patterns;
    for (std::size_t i = 0; i < lines.count(); ++i) {
        if (lines.content(i).empty()) continue;
        if (firstWord(lines.content(i)).first == thresholdWord) {
            keyring.thresholds.push_back(thresholdOn(lines, i));
            // Two thresholds for one pattern would leave which one counts to
            // the order of the file.
            if (!patterns.insert(keyring.thresholds.back().pattern).second) {
                lines.refuse(i, "a threshold for this pattern is given twice");
            }
            continue;
        }
        TrustedKey key = trustedKeyOn(lines, i);
        // One window per key: two lines for the same key would leave which
        // one counts to the order of the file.
        if (!seen.insert(key.text).second) lines.refuse(i, "the key is listed twice");
        keyring.keys.push_back(std::move(key));
    }
    for (const auto& threshold : keyring.thresholds) {
        if (threshold.keys > keyring.keys.size()) {
            lines.refuse(threshold.line - 1,
                         "the threshold asks for " + std::to_string(threshold.keys) +
                             " keys, but the keyring lists " + std::to_string(keyring.keys.size()) +
                             ": it could never be met");
        }
    }
    if (revocationPath.empty()) return keyring;
    const FileLines revocationLines =
        linesOf(revocationFile, maxRevocationBytes, "revocation file");
    const LinesOf& revocations = revocationLines.lines;
    keyring.revocationFile = revocationLines.identity;
    for (std::size_t i = 0; i < revocations.count(); ++i) {
        if (revocations.content(i).empty()) continue;
        const auto [word, rest] = firstWord(revocations.content(i));
        // A revocation holds for ever: it has no limits to give.
        requireNoLimitIn(revocations, i, rest, "the revocation's comment");
        keyring.revoked.insert(keyOnLine(revocations, i, word));
    }
    return keyring;
}

}  // namespace installer
