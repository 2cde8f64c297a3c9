#include "cli/options.hpp"

#include <algorithm>
#include <string_view>

#include "cli/failure.hpp"

namespace cli {
namespace {

// How many single-letter insertions, deletions or changes turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown option '--pakage'; did you mean '--package'?"
std::string unknownOption(const std::vector<Option>& table, const std::string& arg,
                          const std::string& name) {
    std::vector<std::string_view> known;
    for (const auto& option : table) known.push_back(option.name);
    const std::string nearest = nearestName(name, known);
    std::string message = "unknown option " + quote(arg);
    if (!nearest.empty()) message += "; did you mean " + quote("--" + nearest) + "?";
    return message;
}

}  // namespace

std::string nearestName(std::string_view name, const std::vector<std::string_view>& known) {
    if (name.empty()) return "";
    std::string_view nearest, prefixedBy;
    std::size_t best = 3, prefixed = 0;
    for (const auto candidate : known) {
        const std::size_t distance = editDistance(name, candidate);
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
        if (candidate.starts_with(name)) {
            ++prefixed;
            prefixedBy = candidate;
        }
    }
    if (nearest.empty() && prefixed == 1) nearest = prefixedBy;
    return std::string(nearest);
}

namespace {

const Option& find(const std::vector<Option>& table, const std::string& arg, bool isLong,
                   const std::string& name) {
    for (const auto& option : table) {
        if (isLong ? name == option.name : name[0] == option.letter) return option;
    }
    throw UsageError(isLong ? unknownOption(table, arg, name) : "unknown option " + quote(arg));
}

}  // namespace

Options::Options(const std::vector<Option>& table, const std::vector<std::string>& args,
                 std::size_t positionals) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const bool isLong = arg[1] == '-';
        const std::string name = isLong ? arg.substr(2, arg.find('=') - 2) : arg.substr(1, 1);
        const Option& option = find(table, arg, isLong, name);
        if (!isLong && arg.size() > 2) throw UsageError("unknown option " + quote(arg));
        std::string value = "yes";
        if (option.takesValue) {
            const auto equals = arg.find('=');
            if (isLong && equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                throw UsageError("option " + quote(arg) + " needs a value");
            }
        } else if (arg.find('=') != std::string::npos) {
            throw UsageError("option " + quote("--" + name) + " takes no value");
        }
        auto& values = values_[option.name];
        if (!values.empty() && !option.repeatable) {
            throw UsageError("option '--" + std::string(option.name) + "' given twice");
        }
        values.push_back(value);
    }
    if (positionals_.size() != positionals) {
        throw UsageError(positionals_.size() < positionals
                             ? "missing argument"
                             : "unexpected argument " + quote(positionals_.back()));
    }
}

const std::string& Options::required(const char* name) const {
    const auto* value = optional(name);
    if (value == nullptr) throw UsageError(std::string("option --") + name + " is required");
    return *value;
}

const std::string* Options::optional(const char* name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second.front();
}

const std::vector<std::string>& Options::all(const char* name) const {
    static const std::vector<std::string> none;
    const auto found = values_.find(name);
    return found == values_.end() ? none : found->second;
}

}  // namespace cli
