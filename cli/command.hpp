// A program of several commands (`manifest-sign keygen ...`): the table
// that describes them, the one dispatch from the argument list to a
// command, and how a command's output and problems are written. `--help`
// anywhere before "--" prints the command's help, and the program's own
// `--help` and `--version` need no command.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"

namespace cli {

struct Command {
    const char* name;
    std::vector<Option> options;
    std::size_t positionals;
    const char* help;
    int (*run)(const Options&);
};

struct Program {
    const char* name;      // as messages name it: "manifest-sign"
    const char* overview;  // the program's --help
    std::span<const Command* const> commands;
    void (*beforeCommand)();  // runs once the command line parsed, before the command
};

// Runs the command that `args` (the arguments after the program's path)
// names, and returns its exit status. Throws UsageError for a command line
// that does not parse, Failure for a failed command.
int dispatch(const Program& program, const std::vector<std::string>& args);

// Writes all of `text` to standard output.
void print(std::string_view text);

// One line "program: message" on stderr, for a problem the run goes on
// after (one package of many that cannot be read). Never throws.
void reportProblem(const char* program, std::string_view message) noexcept;

// The exit status for what a run threw (2 for a UsageError, 1 for anything
// else), after one line "program: message" on stderr. Never throws.
int failureStatus(const char* program, std::exception_ptr failure) noexcept;

}  // namespace cli
