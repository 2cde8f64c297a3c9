// The metrics file (`metrics-file PATH` in update.conf): after every run
// of `update` that read its configuration, the figures a monitoring system
// scrapes, in the text format of the Prometheus node exporter's textfile
// collector, replaced atomically (cli::replaceFile: a temporary file
// beside it, synced, renamed over it, the directory synced), so a scrape
// sees the last run's file or the one before, never a part. A dry run
// writes none.
//
// Every metric is a gauge named manifest_install_*, with its # HELP and
// # TYPE lines; times are Unix seconds:
//
//   manifest_install_run_exit_status                 the run's exit status
//   manifest_install_run_end_timestamp_seconds       when it ended
//   manifest_install_destination_outcome{destination,status,reason}   1
//   manifest_install_installed_volg{destination,naam}
//   manifest_install_current_timestamp_seconds{destination}
//       the last run that found it current or installed it
//   manifest_install_index_volg{source,index}         the index accepted last
//   manifest_install_index_expiry_timestamp_seconds{source,index}
//   manifest_install_key_not_after_timestamp_seconds{key,comment}
//       each key of the keyring trusted now that has a not-after
//
// A figure that is not known (no state, a cache this user cannot read) is
// left out. Label values are UTF-8 (a byte that is not is written as
// U+FFFD) with backslash, double quote and line feed escaped as the format
// requires.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/run.hpp"
#include "update/standing.hpp"

namespace installer {

// A label value as the text format writes it, without its quotes.
std::string labelValue(std::string_view text);

// The file's text. `reports` are the run's (empty when it stopped before
// any destination was judged).
std::string metricsText(const UpdateConfig& config, const MachineStanding& machine,
                        const std::vector<DestinationReport>& reports, int status,
                        std::int64_t end);

// Writes the metrics of the run to config.metricsFile; throws Failure
// naming the file when it cannot.
void writeMetrics(const UpdateConfig& config, const std::vector<DestinationReport>& reports,
                  int status, std::int64_t end);

}  // namespace installer
