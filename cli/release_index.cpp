#include "cli/release_index.hpp"

#include <charconv>
#include <vector>

#include "cli/failure.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

namespace cli {

std::string indexLine(const IndexEntry& entry) {
    std::string line = entry.naam + " " + entry.sha256 + " " + std::to_string(entry.volg);
    if (entry.grootte) line.append(" ").append(std::to_string(*entry.grootte));
    return line.append("\n");
}

namespace {

// Plain decimal digits, no sign, no leading zero (but "0" itself).
std::optional<std::int64_t> decimalIn(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '-' || text[0] == '+' || (text.size() > 1 && text[0] == '0') ||
        error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The line's words at single spaces; absent unless there are exactly `count`.
std::optional<std::vector<std::string_view>> wordsOf(std::string_view line, std::size_t count) {
    auto words = mv::splitAt(line, ' ');
    if (words.size() != count) return std::nullopt;
    return words;
}

}  // namespace

std::optional<std::int64_t> countIn(std::string_view text) {
    const auto value = decimalIn(text);
    if (!value || !mv::countFits(*value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> sizeIn(std::string_view text) {
    const auto value = decimalIn(text);
    if (!value || !mv::sizeFits(*value)) return std::nullopt;
    return value;
}

IndexReader::IndexReader(std::string shownName, Visit visit)
    : shownName_(std::move(shownName)), visit_(std::move(visit)) {}

void IndexReader::refuse(const std::string& rule) const {
    throw Failure("index " + shownName_ + " line " + std::to_string(line_) + " " + rule);
}

void IndexReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        // A line longer than the longest index line is refused as soon as it
        // is seen, so a file without line feeds cannot fill memory.
        if (pending_.size() + part.size() > maxIndexLineBytes) {
            ++line_;
            refuse("is longer than " + std::to_string(maxIndexLineBytes) + " bytes");
        }
        pending_.append(part);
        if (end == std::string_view::npos) return;
        ++line_;
        takeLine(pending_);
        pending_.clear();
        bytes.remove_prefix(end + 1);
    }
}

void IndexReader::finish() {
    if (!pending_.empty()) {
        ++line_;
        refuse("is cut short: it does not end with a line feed");
    }
    if (line_ == 0) {
        line_ = 1;
        refuse("is missing: the index is empty, not even '" + std::string(indexHeader) + "'");
    }
}

void IndexReader::takeLine(std::string_view line) {
    if (line_ == 1) {
        if (line == indexHeader) version_ = 2;
        if (line == indexHeaderVersion1) version_ = 1;
        if (version_ == 0) {
            refuse("is not '" + std::string(indexHeader) + "' (or '" +
                   std::string(indexHeaderVersion1) + "')");
        }
        return;
    }
    const bool sized = version_ == 2;
    const auto words = wordsOf(line, sized ? 4 : 3);
    IndexEntry entry;
    std::optional<std::int64_t> volg;
    if (words) {
        entry.naam = std::string((*words)[0]);
        entry.sha256 = std::string((*words)[1]);
        volg = countIn((*words)[2]);
        if (sized) entry.grootte = sizeIn((*words)[3]);
    }
    if (!volg || !mv::naamFits(entry.naam) || !mv::sha256Fits(entry.sha256) ||
        (sized && !entry.grootte)) {
        refuse(sized ? "is not 'NAAM SHA256 VOLG GROOTTE' (a package name, 64 lowercase hex "
                       "digits, a volg from 1 to 2^63-1, a size in bytes from 0 to 2^63-1)"
                     : "is not 'NAAM SHA256 VOLG' (a package name, 64 lowercase hex digits, a "
                       "volg from 1 to 2^63-1)");
    }
    entry.volg = *volg;
    if (!lastNaam_.empty() && entry.naam <= lastNaam_) {
        refuse("lists " + quote(entry.naam) + " after " + quote(lastNaam_) +
               ": names must be in strictly ascending byte order, each once");
    }
    lastNaam_ = entry.naam;
    visit_(entry);
}

std::string byHashName(std::string_view sha256) {
    return std::string(byHashDirectory) + "/" + std::string(sha256);
}

std::string supplementLine(const SupplementEntry& entry) {
    std::string line = entry.naam + " " + entry.firstEnvelope;
    for (const auto& [key, sha256] : entry.keyEnvelopes) line += " " + key + ":" + sha256;
    return line + "\n";
}

namespace {

// A key's one spelling: 43 characters of the base64url alphabet.
bool keyTextFits(std::string_view text) {
    return text.size() == 43 && text.find_first_not_of(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                    "opqrstuvwxyz0123456789-_") == std::string_view::npos;
}

}  // namespace

std::vector<SupplementEntry> readSupplement(std::string_view text, const std::string& shownName) {
    std::vector<SupplementEntry> entries;
    std::size_t number = 0;
    const auto refuse = [&](const std::string& rule) {
        throw Failure("supplement " + shownName + " line " + std::to_string(number) + " " + rule);
    };
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        if (end == std::string_view::npos) refuse("is cut short: it does not end with a line feed");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.size() > maxSupplementLineBytes) {
            refuse("is longer than " + std::to_string(maxSupplementLineBytes) + " bytes");
        }
        if (number == 1) {
            if (line != supplementHeader) refuse("is not '" + std::string(supplementHeader) + "'");
            continue;
        }
        const auto words = mv::splitAt(line, ' ');
        SupplementEntry entry;
        bool fits = words.size() >= 2 && words.size() <= 2 + maxSupplementKeys &&
                    mv::naamFits(words[0]) && mv::sha256Fits(words[1]);
        if (fits) {
            entry.naam = std::string(words[0]);
            entry.firstEnvelope = std::string(words[1]);
        }
        for (std::size_t i = 2; fits && i < words.size(); ++i) {
            const auto colon = words[i].find(':');
            fits = colon != std::string_view::npos && keyTextFits(words[i].substr(0, colon)) &&
                   mv::sha256Fits(words[i].substr(colon + 1));
            if (fits) {
                entry.keyEnvelopes.emplace_back(words[i].substr(0, colon),
                                                words[i].substr(colon + 1));
            }
        }
        if (!fits) {
            refuse(
                "is not 'NAAM SHA256 [KEY:SHA256]...' (a package name, 64 lowercase hex "
                "digits, then at most " +
                std::to_string(maxSupplementKeys) +
                " words of a key's 43-character text, ':' and 64 lowercase hex digits)");
        }
        if (!entries.empty() && entry.naam <= entries.back().naam) {
            refuse("lists " + quote(entry.naam) + " after " + quote(entries.back().naam) +
                   ": names must be in strictly ascending byte order, each once");
        }
        entries.push_back(std::move(entry));
    }
    if (number == 0) {
        number = 1;
        refuse("is missing: the supplement is empty, not even '" + std::string(supplementHeader) +
               "'");
    }
    return entries;
}

}  // namespace cli
