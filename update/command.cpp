// manifest-install update: the command line, the run, one line per
// destination on stdout; each release installed by installCachedRelease
// (update/install_fetched.cpp).
#include "cli/command.hpp"

#include "cli/failure.hpp"
#include "install/commands.hpp"
#include "update/run.hpp"

namespace installer {
namespace {

int updateMachine(const cli::Options& options) {
    const std::string* path = options.optional("config");
    const UpdateConfig config = loadUpdateConfig(path ? *path : defaultUpdateConfig);
    const auto reports = runUpdate(config, installCachedRelease);
    std::string lines;
    std::size_t refused = 0;
    for (const auto& report : reports) {
        lines += reportLine(report);
        if (report.status == UpdateStatus::refused) ++refused;
    }
    cli::print(lines);
    if (refused > 0) {
        throw cli::Failure(std::to_string(refused) + " of " + std::to_string(reports.size()) +
                           " destinations refused (the reasons are on standard output)");
    }
    return 0;
}

}  // namespace

const cli::Command updateCommand{
    "update",
    {helpOption, {"config", 'c', true}},
    0,
    "usage: manifest-install update [-c CONFIG]\n"
    "Brings every destination of CONFIG (default /etc/manifest-install/update.conf) to\n"
    "the newest release the current release index of its source lists for the\n"
    "destination's series: the index admitted from its envelopes under the keyring,\n"
    "the index fetched within its signed size, keyring and revocation releases first,\n"
    "every package fetched into the cache within its listed size, verified, then\n"
    "installed as install installs it. A destination is current when its state\n"
    "records that release and its file holds it. A source is a directory or an\n"
    "http:// or https:// URL of the layout manifest-sign writes. One line per\n"
    "destination on stdout: installed, current or refused, tab-separated with the\n"
    "destination and the release or the reason. Exit status 0 only when every\n"
    "destination is installed or current.\n",
    updateMachine};

}  // namespace installer
