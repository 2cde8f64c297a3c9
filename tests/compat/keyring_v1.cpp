// A frozen copy of the keyring reader as released before keys had a scope
// and keyrings a threshold (cli/keyring.hpp and cli/keyring.cpp at
// commit 9862b67, with only this note, the namespace and the include
// changed), built for the compatibility test alone: a keyring that uses a
// scope or a threshold must be refused by the installers already out
// there, and this is their reader. Never edit it to follow the current one.
//
#include "compat/keyring_v1.hpp"

#include <cctype>

#include "cli/clock.hpp"
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "cli/times.hpp"
#include "core/envelope.hpp"
#include "core/text.hpp"

namespace keyring_v1 {
namespace {

using cli::Failure;
using cli::quote;

constexpr std::string_view notBeforeOption = "not-before=";
constexpr std::string_view notAfterOption = "not-after=";

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// A control character other than the tab, which no line may hold: it
// would hide or move what a reader sees.
std::optional<char> controlIn(std::string_view line) {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return c;
    }
    return std::nullopt;
}

// A file read whole and cut into lines, each trimmed; errors name the line.
// A byte-order mark at the very start is skipped and a CR before each LF
// dropped (what editors on Windows write); any other control character is
// refused.
class LinesOf {
public:
    LinesOf(const std::string& path, std::size_t limit, const char* what)
        : name_(cli::named(what, path)) {
        text_ = cli::readFile(path, limit, what);
        if (!mv::isUtf8(text_)) throw Failure(name_ + " is not UTF-8 text");
        std::string_view text = text_;
        if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
        lines_ = mv::splitAt(text, '\n');
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].ends_with('\r')) lines_[i].remove_suffix(1);
            if (const auto control = controlIn(lines_[i])) {
                refuse(i, "holds the control character " + quote(std::string(1, *control)) +
                              "; only spaces and tabs may separate words");
            }
        }
    }
    std::size_t count() const { return lines_.size(); }
    // Line `index` (from 0) trimmed; empty for a blank line or a comment.
    std::string_view content(std::size_t index) const {
        const std::string_view line = mv::trimSpace(lines_[index]);
        return line.starts_with('#') ? std::string_view() : line;
    }
    [[noreturn]] void refuse(std::size_t index, const std::string& rule) const {
        throw Failure(name_ + " line " + std::to_string(index + 1) + ": " + rule);
    }

private:
    std::string name_;
    std::string text_;
    std::vector<std::string_view> lines_;
};

// The first word of `line`, and the rest trimmed.
std::pair<std::string_view, std::string_view> firstWord(std::string_view line) {
    const auto end = line.find_first_of(" \t");
    if (end == std::string_view::npos) return {line, {}};
    return {line.substr(0, end), mv::trimSpace(line.substr(end))};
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
// it: refused in any spelling (case, "-", "_" or a space between the
// words), so a limit is honoured or the file refused, never ignored.
void requireNoLimitIn(const LinesOf& lines, std::size_t index, std::string_view comment,
                      const char* where) {
    std::string letters;
    for (const char c : comment) {
        if (c == '-' || c == '_' || c == ' ' || c == '\t') continue;
        letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* limit : {"notbefore", "notafter"}) {
        if (letters.find(limit) != std::string::npos) {
            lines.refuse(index, std::string(where) + " " + quote(comment) +
                                    " mentions a limit; a limit is written right after the key, "
                                    "as not-before=DATE or not-after=DATE with no spaces");
        }
    }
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
        } else {
            lines.refuse(index, "unknown option " + quote(option) +
                                    " (only not-before= and not-after= are known)");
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

Keyring loadKeyring(const std::string& path, const std::string& revocationPath) {
    Keyring keyring{path, revocationPath, {}, {}};
    const LinesOf lines(path, maxKeyringBytes, "keyring");
    std::set<std::string> seen;
    for (std::size_t i = 0; i < lines.count(); ++i) {
        if (lines.content(i).empty()) continue;
        TrustedKey key = trustedKeyOn(lines, i);
        // One window per key: two lines for the same key would leave which
        // one counts to the order of the file.
        if (!seen.insert(key.text).second) lines.refuse(i, "the key is listed twice");
        keyring.keys.push_back(std::move(key));
    }
    if (revocationPath.empty()) return keyring;
    const LinesOf revocations(revocationPath, maxRevocationBytes, "revocation file");
    for (std::size_t i = 0; i < revocations.count(); ++i) {
        if (revocations.content(i).empty()) continue;
        const auto [word, rest] = firstWord(revocations.content(i));
        // A revocation holds for ever: it has no limits to give.
        requireNoLimitIn(revocations, i, rest, "the revocation's comment");
        keyring.revoked.insert(keyOnLine(revocations, i, word));
    }
    return keyring;
}

}  // namespace keyring_v1
