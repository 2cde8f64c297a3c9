// manifest-install: installs a package only when an envelope signed by a
// trusted key allows it (install/), checks whole mirrors the same way, and
// keeps a machine current (update/). Exit status
// 0 done, 1 refused or failed (nothing changed), 2 command-line error; every
// refusal is one line on stderr naming the file and the rule.
#include <sodium.h>

#include "cli/cleanup.hpp"
#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "install/commands.hpp"

namespace {

constexpr const char* overview =
    "usage: manifest-install COMMAND [OPTIONS]\n"
    "Installs packages only as their signed envelopes allow.\n\n"
    "commands:\n"
    "  install  install one package its envelope allows\n"
    "  mirror   check every package of a mirror against its envelope\n"
    "  update   bring every configured destination to the newest listed release\n"
    "  status   show where each configured destination stands\n\n"
    "'manifest-install COMMAND --help' describes each; 'manifest-install --version'\n"
    "prints the version. Exit status: 0 done, 1 refused or failed, 2 command-line error;\n"
    "update also 75 try again later and 78 a configuration error; status 1 a warning,\n"
    "78 a configuration error.\n";

const cli::Command* const commands[] = {&installer::installCommand, &installer::mirrorCommand,
                                        &installer::updateCommand, &installer::statusCommand};

// Once the command line parsed, before the command runs.
void prepare() {
    // Temporary file names are random.
    if (sodium_init() < 0) throw cli::Failure("cannot initialise libsodium");
    // An interruption removes the temporary copy; nothing else needs undoing.
    cli::handleInterruptions();
}

const cli::Program program{"manifest-install", overview, commands, prepare};

}  // namespace

int main(int argc, char** argv) {
    try {
        return cli::dispatch(program, {argv + 1, argv + argc});
    } catch (...) {
        return cli::failureStatus(program.name, std::current_exception());
    }
}
