// manifest-install update: the command line, the run, one line per
// destination on stdout as soon as it is decided; each release installed by
// installCachedRelease (update/install_fetched.cpp).
#include "cli/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/clock.hpp"
#include "cli/failure.hpp"
#include "install/commands.hpp"
#include "install/state.hpp"
#include "update/metrics.hpp"
#include "update/run.hpp"

namespace installer {
namespace {

// Whether standard output is the journal: systemd names the stream it
// connects in JOURNAL_STREAM ("DEVICE:INODE", decimal); a stdout that is
// not that stream (redirected, a pipe of a test, a terminal) is not.
bool stdoutIsJournal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat info;
    if (!named || ::fstat(STDOUT_FILENO, &info) != 0) return false;
    const std::string expected = std::to_string(static_cast<unsigned long long>(info.st_dev)) +
                                 ":" + std::to_string(static_cast<unsigned long long>(info.st_ino));
    return named == expected;
}

// The journal's priority of a line of `reason` (sd-daemon(3)): err for a
// refusal or a wrong configuration, warning for try again later, info for
// done.
const char* priorityOf(const cli::Reason& reason) {
    switch (severity(reason.status)) {
        case 0: return "<6>";
        case 1: return "<4>";
        default: return "<3>";
    }
}

// The run, its lines and its exit status; `reports` are its destinations'.
int runAndReport(const UpdateConfig& config, std::vector<DestinationReport>& reports);

int updateMachine(const cli::Options& options) {
    std::optional<UpdateConfig> loaded = commandsUpdateConfig(options);
    if (!loaded) return cli::reason::config.status;
    UpdateConfig& config = *loaded;
    // A lock wait is update's lock-wait setting, not install's option.
    setLockWaitAdvice("raise lock-wait in " + cli::quote(config.path) + " to wait longer");
    config.dryRun = options.has("dry-run");
    config.rehash = options.has("rehash");
    std::vector<DestinationReport> reports;
    const int status = runAndReport(config, reports);
    // Every run that read its configuration leaves its figures, a failed
    // one too; a dry run changes nothing and leaves none.
    if (config.dryRun || config.metricsFile.empty()) return status;
    try {
        writeMetrics(config, reports, status, cli::now());
    } catch (const cli::Failure& failure) {
        cli::reportProblem("manifest-install", failure.what());
        return status == 0 ? failure.reason.status : status;
    }
    return status;
}

int runAndReport(const UpdateConfig& config, std::vector<DestinationReport>& reports) {
    const bool journal = stdoutIsJournal();
    const auto say = [&](const cli::Reason& reason, const std::string& line) {
        // Written at once (cli::print is one write(2)): a monitor sees each
        // line when it is decided, and a run killed later keeps them.
        cli::print(journal ? priorityOf(reason) + line : line);
    };
    try {
        reports = runUpdate(
            config, config.dryRun ? judgeCachedRelease : installCachedRelease,
            [&](const DestinationReport& report) {
                if (!report.sourceWide) return say(report.reason, reportLine(report));
                DestinationReport shown = report;
                shown.detail = "see above";
                say(report.reason, reportLine(shown));
            },
            [&](const cli::Failure& failure) {
                say(failure.reason, sourceLine(config.source, failure));
            });
    } catch (const cli::Failure& caught) {
        // The run could not start (the cache's lock): nothing was judged.
        const cli::Failure failure = withUnitHint(caught);
        cli::reportProblem("manifest-install", failure.what());
        return failure.reason.status;
    }
    std::size_t refused = 0;
    for (const auto& report : reports) {
        if (report.status == UpdateStatus::refused) ++refused;
    }
    const int status = runStatus(reports);
    if (refused > 0) {
        cli::reportProblem("manifest-install",
                           std::to_string(refused) + " of " + std::to_string(reports.size()) +
                               " destinations refused (the reasons are on standard output)");
    }
    return status;
}

}  // namespace

const cli::Command updateCommand{
    "update",
    {helpOption, {"config", 'c', true}, {"dry-run", 0, false}, {"rehash", 0, false}},
    0,
    "usage: manifest-install update [-c CONFIG] [--dry-run] [--rehash]\n"
    "Brings every destination of CONFIG (default /etc/manifest-install/update.conf) to\n"
    "the newest release the current release index of its source lists for the\n"
    "destination's series: the index admitted from its envelopes under the keyring,\n"
    "the index fetched within its signed size, keyring and revocation releases first,\n"
    "every package fetched into the cache within its listed size, verified, then\n"
    "installed as install installs it. A destination is current when its state\n"
    "records that release and its file holds it (hashed, or known by the identity\n"
    "and times its state recorded when it was last hashed, for rehash-after seconds;\n"
    "--rehash hashes every file). A source is a directory or an\n"
    "http:// or https:// URL of the layout manifest-sign writes. One line per\n"
    "destination on stdout as soon as it is decided: installed, current or refused,\n"
    "the destination, a one-word reason and the release or the reason in words,\n"
    "tab-separated; a problem of the whole source is one line 'source' first.\n"
    "Exit status: 0 every destination installed or current, 75 try again later\n"
    "(unreachable, interrupted, missing, busy), 78 the configuration is wrong,\n"
    "1 a refusal (untrusted, tampered, expired, older-index, refused); the most\n"
    "serious of the destinations' decides. With metrics-file in CONFIG the run's\n"
    "figures are written there after it, for a monitoring system.\n"
    "--dry-run fetches and judges everything as a run does (the cache is written)\n"
    "and installs nothing: 'would-install' where a run installs; no destination, state\n"
    "or index record changes, no metrics are written. Packages after a keyring or\n"
    "revocation release it would install are judged under that release, read from\n"
    "the cache. Its exit status follows the same rules.\n",
    updateMachine};

}  // namespace installer
