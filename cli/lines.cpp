#include "cli/lines.hpp"

#include <optional>

#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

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

}  // namespace

LinesOf::LinesOf(const std::string& path, std::size_t limit, const char* what)
    : name_(cli::named(what, path)), text_(cli::readFile(path, limit, what)) {
    split();
}

LinesOf::LinesOf(std::string text, std::string shownName)
    : name_(std::move(shownName)), text_(std::move(text)) {
    split();
}

void LinesOf::split() {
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

std::string_view LinesOf::content(std::size_t index) const {
    const std::string_view line = mv::trimSpace(lines_[index]);
    return line.starts_with('#') ? std::string_view() : line;
}

std::vector<std::string_view> LinesOf::words(std::size_t index) const {
    std::vector<std::string_view> words;
    for (auto rest = content(index); !rest.empty();) {
        auto [word, after] = firstWord(rest);
        words.push_back(word);
        rest = after;
    }
    return words;
}

void LinesOf::refuse(std::size_t index, const std::string& rule) const {
    throw Failure(name_ + " line " + std::to_string(index + 1) + ": " + rule);
}

std::pair<std::string_view, std::string_view> firstWord(std::string_view line) {
    const auto end = line.find_first_of(" \t");
    if (end == std::string_view::npos) return {line, {}};
    return {line.substr(0, end), mv::trimSpace(line.substr(end))};
}

}  // namespace installer
