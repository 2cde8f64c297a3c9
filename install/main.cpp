// manifest-install: installs a package only when an envelope signed by a
// trusted key allows it, and checks whole mirrors the same way. Exit status
// 0 done, 1 refused or failed (nothing changed), 2 command-line error; every
// refusal is one line on stderr naming the file and the rule.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cli/cleanup.hpp"
#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "cli/options.hpp"
#include "install/commands.hpp"

namespace installer {
namespace {

using cli::Option;
using cli::UsageError;

struct Command {
    const char* name;
    const char* summary;  // for the overview
    const char* usage;    // for COMMAND --help
    std::vector<Option> options;
    std::size_t positionals;
    int (*run)(const cli::Options&);
};

const Option keyringOption{"keyring", 'k', true};
const Option revokedOption{"revoked", 'r', true};
const Option helpOption{"help", 'h', false};

const Command commandTable[] = {
    {"install",
     "install one package its envelope allows",
     "usage: manifest-install install -k KEYRING [-r REVOKED] -s STATE [--first-install]\n"
     "         ENVELOPE PACKAGE DESTINATION\n"
     "Installs PACKAGE as DESTINATION when ENVELOPE is signed by a key of KEYRING valid\n"
     "now and not in REVOKED, names PACKAGE's file name, has not expired, and is newer\n"
     "than the release recorded in STATE (or the same release again). The copy is hashed\n"
     "and made durable, STATE is updated durably, and only then is the copy renamed into\n"
     "place. Runs on one STATE wait for each other (a lock on STATE.lock). Without STATE,\n"
     "only --first-install lets the install go ahead.\n",
     {keyringOption, revokedOption, helpOption, {"state", 's', true}, {"first-install", 0, false}},
     3,
     installPackage},
    {"mirror",
     "check every package of a mirror against its envelope",
     "usage: manifest-install mirror -k KEYRING [-r REVOKED] [--envelopes DIR] PACKAGE_DIR\n"
     "Checks every package NAME in PACKAGE_DIR against NAME.envelope (in DIR, or beside\n"
     "it): signed by a trusted key, naam, sha256 and geldig_tot. One tab-separated line\n"
     "per package on stdout (ok, refused, missing-envelope or orphan-envelope), then\n"
     "'total ENTRIES PASSED FAILED'. Exit status 0 only when every package passed.\n",
     {keyringOption, revokedOption, helpOption, {"envelopes", 0, true}},
     1,
     checkMirror},
};

std::string overview() {
    std::string text =
        "usage: manifest-install COMMAND [OPTIONS]\n"
        "Installs packages only as their signed envelopes allow.\n\ncommands:\n";
    for (const auto& command : commandTable) {
        std::string name = command.name;
        name.resize(10, ' ');
        text += "  " + name + command.summary + "\n";
    }
    return text +
           "\n'manifest-install COMMAND --help' describes each; 'manifest-install --version'\n"
           "prints the version. Exit status: 0 done, 1 refused or failed, 2 command-line "
           "error.\n";
}

// Whether --help or -h comes before the options end.
bool asksForHelp(std::span<const std::string> args) {
    const auto end = std::find(args.begin(), args.end(), "--");
    return std::any_of(args.begin(), end, [](const auto& a) { return a == "--help" || a == "-h"; });
}

int runCommand(const Command& command, std::span<const std::string> args) {
    if (asksForHelp(args)) {
        cli::print(command.usage);
        return 0;
    }
    const std::vector<std::string> rest(args.begin(), args.end());
    const auto parsed = [&] {
        try {
            return cli::Options(command.options, rest, command.positionals);
        } catch (const UsageError& error) {
            throw UsageError(std::string(error.what()) + " (see 'manifest-install " + command.name +
                             " --help')");
        }
    }();
    if (sodium_init() < 0) throw cli::Failure("cannot initialise libsodium");
    // An interruption removes the temporary copy; nothing else needs undoing.
    cli::handleInterruptions();
    return command.run(parsed);
}

int dispatch(std::span<const std::string> args) {
    if (args.empty()) throw UsageError("no command given (see 'manifest-install --help')");
    const std::string& first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        cli::print(overview());
        return 0;
    }
    if (first == "--version" || first == "-V") {
        cli::print("manifest-install " MV_VERSION "\n");
        return 0;
    }
    for (const auto& command : commandTable) {
        if (first == command.name) return runCommand(command, args.subspan(1));
    }
    throw UsageError("unknown command " + cli::quote(first) + " (see 'manifest-install --help')");
}

// The one line a failed run leaves.
int complain(const char* message, int status) {
    std::fprintf(stderr, "manifest-install: %s\n", message);
    return status;
}

}  // namespace
}  // namespace installer

int main(int argc, char** argv) {
    using installer::complain;
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        return installer::dispatch(args);
    } catch (const cli::UsageError& error) {
        return complain(error.what(), 2);
    } catch (const std::exception& error) {
        return complain(error.what(), 1);
    } catch (...) {
        return complain("unexpected failure", 1);
    }
}
