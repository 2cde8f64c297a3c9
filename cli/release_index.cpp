#include "cli/release_index.hpp"

#include <charconv>

#include "cli/failure.hpp"
#include "core/manifest.hpp"

namespace cli {

std::string indexLine(const IndexEntry& entry) {
    return entry.naam + " " + entry.sha256 + " " + std::to_string(entry.volg) + "\n";
}

std::optional<std::int64_t> countIn(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '-' || text[0] == '+' || (text.size() > 1 && text[0] == '0') ||
        error != std::errc() || end != text.data() + text.size() || !mv::countFits(value)) {
        return std::nullopt;
    }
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
        if (line != indexHeader) refuse("is not '" + std::string(indexHeader) + "'");
        return;
    }
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    const bool threeFields =
        second != std::string_view::npos && line.find(' ', second + 1) == std::string_view::npos;
    IndexEntry entry;
    if (threeFields) {
        entry.naam = std::string(line.substr(0, first));
        entry.sha256 = std::string(line.substr(first + 1, second - first - 1));
    }
    const auto volg = threeFields ? countIn(line.substr(second + 1)) : std::nullopt;
    if (!volg || !mv::naamFits(entry.naam) || !mv::sha256Fits(entry.sha256)) {
        refuse(
            "is not 'NAAM SHA256 VOLG' (a package name, 64 lowercase hex digits, a volg "
            "from 1 to 2^63-1)");
    }
    entry.volg = *volg;
    if (!lastNaam_.empty() && entry.naam <= lastNaam_) {
        refuse("lists " + quote(entry.naam) + " after " + quote(lastNaam_) +
               ": names must be in strictly ascending byte order, each once");
    }
    lastNaam_ = entry.naam;
    visit_(entry);
}

}  // namespace cli
