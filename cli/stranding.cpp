#include "cli/stranding.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "cli/failure.hpp"
#include "cli/series.hpp"

namespace installer {
namespace {

using cli::quote;

// The positions of a pattern an automaton may be in, one bit each: bit i
// means the first i characters of the pattern are matched. A pattern holds
// at most maxSeriesLength characters, so its positions fit in 64 bits.
using Positions = std::uint64_t;

Positions bit(std::size_t i) {
    return Positions{1} << i;
}

// `positions` with every position a "*" may be skipped from added.
Positions closure(std::string_view pattern, Positions positions) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if ((positions & bit(i)) && pattern[i] == '*') positions |= bit(i + 1);
    }
    return positions;
}

// Where `pattern` may be after the character `c` from `positions`: a "*"
// takes it and stays, a literal equal to it moves on.
Positions step(std::string_view pattern, Positions positions, char c) {
    Positions next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (!(positions & bit(i))) continue;
        if (pattern[i] == '*') next |= bit(i);
        if (pattern[i] == c) next |= bit(i + 1);
    }
    return closure(pattern, next);
}

bool accepts(std::string_view pattern, Positions positions) {
    return (positions & bit(pattern.size())) != 0;
}

// The characters that tell the two patterns' matches apart: every literal
// of either, and one character neither names (standing for all of them: a
// "*" takes each alike, a literal none).
std::vector<char> alphabetOf(std::string_view a, std::string_view b) {
    std::set<char> literals;
    for (const auto pattern : {a, b}) {
        for (const char c : pattern) {
            if (c != '*') literals.insert(c);
        }
    }
    std::vector<char> alphabet(literals.begin(), literals.end());
    alphabet.push_back('\x01');  // no pattern holds it: "any other character"
    return alphabet;
}

// Walks both patterns side by side over every string, stopping when `stop`
// says so of a pair of position sets; whether it stopped.
template <typename Stop>
bool searchBoth(std::string_view a, std::string_view b, Stop stop) {
    if (a.size() > maxSeriesLength || b.size() > maxSeriesLength) return true;
    const auto alphabet = alphabetOf(a, b);
    std::set<std::pair<Positions, Positions>> seen;
    std::vector<std::pair<Positions, Positions>> todo = {{closure(a, bit(0)), closure(b, bit(0))}};
    while (!todo.empty()) {
        const auto here = todo.back();
        todo.pop_back();
        if (!seen.insert(here).second) continue;
        if (stop(here.first, here.second)) return true;
        for (const char c : alphabet) {
            const Positions nextA = step(a, here.first, c);
            if (nextA == 0) continue;  // no string from here is a's
            todo.push_back({nextA, step(b, here.second, c)});
        }
    }
    return false;
}

std::string keysText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " key" : " keys");
}

// "2 keys (threshold for 'P', keyring 'K' line N)", or "1 key".
std::string neededText(const Keyring& keyring, const Threshold& needed) {
    std::string text = keysText(needed.keys);
    if (needed.pattern.empty()) return text;
    return text + " (threshold for " + quote(needed.pattern) + ", keyring " + quote(keyring.path) +
           " line " + std::to_string(needed.line) + ")";
}

bool trusted(const Keyring& keyring, const TrustedKey& key, std::int64_t at) {
    return keyring.standingOf(key, at) == Standing::trusted;
}

}  // namespace

bool seriesWithin(std::string_view inner, std::string_view outer) {
    // Some string of inner's that outer does not match: not within.
    return !searchBoth(inner, outer, [&](Positions innerAt, Positions outerAt) {
        return accepts(inner, innerAt) && !accepts(outer, outerAt);
    });
}

bool seriesMeet(std::string_view a, std::string_view b) {
    return searchBoth(
        a, b, [&](Positions aAt, Positions bAt) { return accepts(a, aAt) && accepts(b, bAt); });
}

std::string successorStranded(const Keyring& keyring, const std::string& naam, std::int64_t at) {
    const Threshold needed = keyring.thresholdFor(naam);
    const auto able = static_cast<std::size_t>(std::count_if(
        keyring.keys.begin(), keyring.keys.end(),
        [&](const auto& key) { return trusted(keyring, key, at) && keyring.mayCover(key, naam); }));
    if (able >= needed.keys) return "";
    return "keyring " + quote(keyring.path) + " trusts now " + keysText(able) + " that may sign " +
           quote(naam) + " and needs " + neededText(keyring, needed) +
           ": it could never admit its own successor";
}

// An index is carried by as many release keys as its threshold asks: a
// key for the index alone only vouches again for what they signed
// (Keyring::isIndexKey, installer::admitIndex).
std::string indexStranded(const Keyring& keyring, const std::string& indexNaam, std::int64_t at) {
    const Threshold needed = keyring.thresholdFor(indexNaam);
    std::size_t able = 0, releaseKeys = 0;
    for (const auto& key : keyring.keys) {
        if (!trusted(keyring, key, at) || !keyring.mayCover(key, indexNaam)) continue;
        ++able;
        if (!keyring.isIndexKey(key, indexNaam)) ++releaseKeys;
    }
    const std::string stranded = "keyring " + quote(keyring.path) +
                                 " could never admit the index " + quote(indexNaam) +
                                 " the machine follows: ";
    if (able < needed.keys) {
        return stranded + "it trusts now " + keysText(able) + " that may sign it and it needs " +
               neededText(keyring, needed);
    }
    if (releaseKeys == 0) {
        return stranded + "every key it trusts now that may sign it is a key for the index alone " +
               "(scope=" + indexNaam +
               "), whose envelope counts only beside the envelope of a key that is not";
    }
    if (releaseKeys < needed.keys) {
        return stranded + "of the keys it trusts now that may sign it, " +
               std::to_string(releaseKeys) + (releaseKeys == 1 ? " is" : " are") +
               " not a key for the index alone, and it needs " + neededText(keyring, needed) +
               " that are not (a key for the index alone only vouches again for what they signed)";
    }
    return "";
}

std::string seriesStranded(const Keyring& keyring, const std::string& pattern, std::int64_t at) {
    Threshold needed;
    for (const auto& threshold : keyring.thresholds) {
        if (threshold.keys > needed.keys && seriesMeet(pattern, threshold.pattern)) {
            needed = threshold;
        }
    }
    const auto able = static_cast<std::size_t>(
        std::count_if(keyring.keys.begin(), keyring.keys.end(), [&](const auto& key) {
            return trusted(keyring, key, at) &&
                   (key.scope.empty() || seriesWithin(pattern, key.scope));
        }));
    if (able >= needed.keys) return "";
    return "keyring " + quote(keyring.path) + " trusts now " + keysText(able) +
           " whose scope covers every release of the series " + quote(pattern) + " and needs " +
           neededText(keyring, needed) + ": the destinations of that series would be stranded";
}

std::string strandingProblem(const Keyring& keyring, const Dependencies& needs, std::int64_t at) {
    if (!needs.successor.empty()) {
        if (std::string problem = successorStranded(keyring, needs.successor, at);
            !problem.empty()) {
            return problem;
        }
    }
    for (const auto& index : needs.indexes) {
        if (std::string problem = indexStranded(keyring, index, at); !problem.empty()) {
            return problem;
        }
    }
    for (const auto& pattern : needs.series) {
        if (std::string problem = seriesStranded(keyring, pattern, at); !problem.empty()) {
            return problem;
        }
    }
    return "";
}

}  // namespace installer
