#include "core/pattern.hpp"

#include <cstddef>
#include <optional>

namespace mv {
namespace {

// One atom of the pattern with its repeat bounds.
struct Atom {
    std::string_view spelling;  // the atom as written: "x", "\.", ".", "[...]"
    std::size_t min = 1;
    std::size_t max = 1;
};

std::optional<std::size_t> readNumber(std::string_view& pattern) {
    std::size_t value = 0, digits = 0;
    while (!pattern.empty() && pattern.front() >= '0' && pattern.front() <= '9') {
        value = value * 10 + static_cast<std::size_t>(pattern.front() - '0');
        pattern.remove_prefix(1);
        if (++digits > 4) return std::nullopt;  // far beyond any bound in use
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// Reads "{n}" or "{min,max}" when the pattern continues with one.
bool readBounds(std::string_view& pattern, Atom& atom) {
    if (pattern.empty() || pattern.front() != '{') return true;
    pattern.remove_prefix(1);
    const auto min = readNumber(pattern);
    if (!min) return false;
    auto max = min;
    if (!pattern.empty() && pattern.front() == ',') {
        pattern.remove_prefix(1);
        max = readNumber(pattern);
        if (!max) return false;
    }
    if (pattern.empty() || pattern.front() != '}' || *max < *min) return false;
    pattern.remove_prefix(1);
    atom.min = *min;
    atom.max = *max;
    return true;
}

// A class's members: single characters and ranges "a-z"; no negation, no
// escapes, no nested classes.
bool isPlainClass(std::string_view members) {
    if (members.empty() || members.front() == '^') return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] == '\\' || members[i] == '[') return false;
        const bool range = i + 2 < members.size() && members[i + 1] == '-';
        if (range && members[i] > members[i + 2]) return false;
        if (range) i += 2;
    }
    return true;
}

// Splits the next atom (and its bounds) off the front of `pattern`.
std::optional<Atom> readAtom(std::string_view& pattern) {
    static constexpr std::string_view operators = "^$.{}[]()|*+?";
    std::size_t length = 1;
    if (pattern.front() == '\\') {
        length = 2;
    } else if (pattern.front() == '[') {
        const std::size_t close = pattern.find(']');
        if (close == std::string_view::npos || !isPlainClass(pattern.substr(1, close - 1))) {
            return std::nullopt;
        }
        length = close + 1;
    } else if (operators.find(pattern.front()) != std::string_view::npos) {
        return std::nullopt;  // outside the subset
    }
    if (length > pattern.size()) return std::nullopt;
    Atom atom{pattern.substr(0, length)};
    pattern.remove_prefix(length);
    if (!readBounds(pattern, atom)) return std::nullopt;
    return atom;
}

bool classHas(std::string_view members, char byte) {
    const auto value = static_cast<unsigned char>(byte);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const bool range = i + 2 < members.size() && members[i + 1] == '-';
        if (range) {
            if (value >= static_cast<unsigned char>(members[i]) &&
                value <= static_cast<unsigned char>(members[i + 2])) {
                return true;
            }
            i += 2;
        } else if (members[i] == byte) {
            return true;
        }
    }
    return false;
}

bool atomMatches(std::string_view spelling, char byte) {
    switch (spelling.front()) {
        case '\\': return spelling[1] == byte;
        case '[': return classHas(spelling.substr(1, spelling.size() - 2), byte);
        default: return spelling.front() == byte;
    }
}

// Whether `pattern` (anchored here, "^" already consumed) matches a prefix of
// `text`, reaching its end when the pattern ends in "$". Repeats are greedy
// and give back one byte at a time; the recursion is as deep as the pattern
// has atoms, and the patterns in use hold few.
bool matchHere(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return true;
    if (pattern == "$") return text.empty();
    const auto atom = readAtom(pattern);
    if (!atom) return false;
    std::size_t count = 0;
    while (count < atom->max && count < text.size() && atomMatches(atom->spelling, text[count])) {
        ++count;
    }
    for (;; --count) {
        if (count < atom->min) return false;
        if (matchHere(pattern, text.substr(count))) return true;
        if (count == 0) return false;
    }
}

}  // namespace

bool past(std::string_view text, std::string_view pattern) {
    if (!pattern.empty() && pattern.front() == '^') {
        return matchHere(pattern.substr(1), text);
    }
    for (std::size_t start = 0; start <= text.size(); ++start) {
        if (matchHere(pattern, text.substr(start))) return true;
    }
    return false;
}

}  // namespace mv
