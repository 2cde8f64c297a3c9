// A configuration-like text file read whole and cut into lines, for the
// files an administrator writes by hand: UTF-8 only, a byte-order mark at
// the very start skipped, a CR before each LF dropped (what editors on
// Windows write), any other control character but the tab refused; blank
// lines and lines whose first character is '#' read as empty. Every refusal
// names the file and the line. The keyring and the revocation file are read
// so too (cli/keyring.cpp), as is update's configuration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer {

class LinesOf {
public:
    // The file at `path`, at most `limit` bytes, named as `what` in messages.
    LinesOf(const std::string& path, std::size_t limit, const char* what);
    // `text` already read, shown as `shownName` ("configuration '/etc/a'").
    LinesOf(std::string text, std::string shownName);

    std::size_t count() const { return lines_.size(); }
    // Line `index` (from 0) trimmed; empty for a blank line or a comment.
    std::string_view content(std::size_t index) const;
    // The words of line `index`, at runs of spaces and tabs.
    std::vector<std::string_view> words(std::size_t index) const;
    [[noreturn]] void refuse(std::size_t index, const std::string& rule) const;
    const std::string& shownName() const { return name_; }

private:
    void split();

    std::string name_;
    std::string text_;
    std::vector<std::string_view> lines_;
};

// The first word of `line`, and the rest trimmed.
std::pair<std::string_view, std::string_view> firstWord(std::string_view line);

}  // namespace installer
