#include "cli/command.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "cli/failure.hpp"
#include "core/file.hpp"

namespace cli {
namespace {

bool asksForHelp(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

int runCommand(const Program& program, const Command& command,
               const std::vector<std::string>& args) {
    if (asksForHelp(args)) {
        print(command.help);
        return 0;
    }
    std::optional<Options> options;
    try {
        options.emplace(command.options, args, command.positionals);
    } catch (const UsageError& error) {
        throw UsageError(std::string(error.what()) + "\nTry '" + program.name + " " + command.name +
                         " --help'.");
    }
    if (program.beforeCommand) program.beforeCommand();
    return command.run(*options);
}

}  // namespace

int dispatch(const Program& program, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs(program.overview, stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print(program.overview);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        print(std::string(program.name) + " " MV_VERSION "\n");
        return 0;
    }
    for (const Command* command : program.commands) {
        if (args[0] == command->name) {
            return runCommand(program, *command, {args.begin() + 1, args.end()});
        }
    }
    std::vector<std::string_view> names;
    for (const Command* command : program.commands) names.push_back(command->name);
    const std::string nearest = nearestName(args[0], names);
    throw UsageError("unknown command " + quote(args[0]) +
                     (nearest.empty() ? "" : "; did you mean " + quote(nearest) + "?") + "\nTry '" +
                     program.name + " --help'.");
}

void print(std::string_view text) {
    if (!mv::writeAll(STDOUT_FILENO, text)) {
        throw Failure(withErrno("cannot write to standard output"));
    }
}

void reportProblem(const char* program, std::string_view message) noexcept {
    std::fprintf(stderr, "%s: %.*s\n", program, static_cast<int>(message.size()), message.data());
}

int failureStatus(const char* program, std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const UsageError& error) {
        reportProblem(program, error.what());
        return 2;
    } catch (const std::exception& error) {
        reportProblem(program, error.what());
    } catch (...) {
        reportProblem(program, "unexpected failure");
    }
    return 1;
}

}  // namespace cli
