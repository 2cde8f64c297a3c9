// The signer's command-line options: a table of what a command takes, and
// the values given, in order. Long options as --name VALUE or --name=VALUE,
// short ones as -x VALUE; "--" ends the options. An option given twice is
// an error unless it is repeatable. Every error throws UsageError.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Option {
    const char* name;  // long name, without "--"
    char letter;       // short name, or 0
    bool takesValue;
    bool repeatable = false;
};

// The one of `known` that `name` most likely meant: the nearest within two
// single-letter edits, else the only one that begins with `name`; empty
// when there is none.
std::string nearestName(std::string_view name, const std::vector<std::string_view>& known);

class Options {
public:
    // Parses `args` against `table`; exactly `positionals` other arguments
    // must remain.
    Options(const std::vector<Option>& table, const std::vector<std::string>& args,
            std::size_t positionals);

    bool has(const char* name) const { return values_.contains(name); }
    // The value of a single option; throws UsageError when it is missing.
    const std::string& required(const char* name) const;
    // The value of a single option, or null.
    const std::string* optional(const char* name) const;
    // Every value of a repeatable option, in the order given.
    const std::vector<std::string>& all(const char* name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
    std::vector<std::string> positionals_;
};

}  // namespace cli
