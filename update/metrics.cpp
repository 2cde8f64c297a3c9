/*
 * Builds the text of the metrics file in memory and then hands it over whole to be written. The
 * standing of the machine is gathered first, and the reports, exit status and end time of the run
 * are laid over it as samples under a fixed table of metrics. One loop then prints that table, so
 * escaping happens while samples are made and the layout of lines is decided in one place. Nothing
 * is kept between calls.
 */
#include "update/metrics.hpp"

#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

// One metric: its HELP and TYPE lines, then a sample for each of `samples`
// ("{labels} value" or " value").
struct Metric {
    const char* name;
    const char* help;
    // Each sample starts with '{' or a space, because it is printed directly behind the metric's
    // name.
    std::vector<std::string> samples;
};

// Only the values are escaped; the names are written as given, so they must already be valid label
// names. The pairs a="x" and b="y" give {a="x",b="y"}.
std::string labels(std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
    std::string text = "{";
    for (const auto& [name, value] : pairs) {
        // Longer than the opening brace means a pair is already there.
        if (text.size() > 1) text.push_back(',');
        text.append(name).append("=\"").append(labelValue(value)).push_back('"');
    }
    text.push_back('}');
    return text;
}

// A sample: its labels (or none) and its value.
std::string sampleOf(std::string labelText, std::int64_t value) {
    // With an empty label text and value 75 this gives " 75", which still separates the name from
    // the value.
    labelText.push_back(' ');
    labelText.append(std::to_string(value));
    return labelText;
}

}  // namespace

std::string labelValue(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = mv::utf8SequenceLength(text, at);
        if (length == 0) {
            shown += "\xEF\xBF\xBD";  // U+FFFD
            // Skips one byte only, so a valid character right after a bad byte is kept: the byte
            // C3 followed by '(' gives U+FFFD and then '('.
            ++at;
            continue;
        }
        // The first byte is enough to tell: no byte of a multi-byte UTF-8 sequence is in the ASCII
        // range, so none can pass for a backslash, quote or line feed.
        const char c = text[at];
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '"') {
            shown += "\\\"";
        } else if (c == '\n') {
            shown += "\\n";
        } else {
            shown.append(text.substr(at, length));
        }
        at += length;
    }
    return shown;
}

std::string metricsText(const UpdateConfig& config, const MachineStanding& machine,
                        const std::vector<DestinationReport>& reports, int status,
                        std::int64_t end) {
    // The code below fills these entries by position (2 to 7), so a metric inserted or moved here
    // needs those indexes changed with it.
    std::vector<Metric> metrics = {
        {"manifest_install_run_exit_status",
         "Exit status of the last run of manifest-install update (0 done, 75 try again later, "
         "78 configuration, 1 refused).",
         {sampleOf("", status)}},
        {"manifest_install_run_end_timestamp_seconds",
         "When the last run of manifest-install update ended, in Unix time.",
         {sampleOf("", end)}},
        {"manifest_install_destination_outcome",
         "1 for each destination, with its status and reason in the last run.",
         {}},
        {"manifest_install_installed_volg",
         "The volg of the release the destination's state records.",
         {}},
        {"manifest_install_current_timestamp_seconds",
         "When a run last found the destination current or installed it, in Unix time.",
         {}},
        {"manifest_install_index_volg", "The volg of the release index accepted last.", {}},
        {"manifest_install_index_expiry_timestamp_seconds",
         "When the release index fetched last expires (its geldig_tot), in Unix time.",
         {}},
        {"manifest_install_key_not_after_timestamp_seconds",
         "The not-after of each key of the keyring trusted now, in Unix time.",
         {}},
    };
    for (const auto& report : reports) {
        // The outcome is in the labels, and the value is a constant 1.
        metrics[2].samples.push_back(sampleOf(labels({{"destination", report.destination->path},
                                                      {"status", statusWord(report.status)},
                                                      {"reason", report.reason.word}}),
                                              1));
    }
    for (const auto& standing : machine.destinations) {
        const std::string& path = standing.destination->path;
        // The two figures are tested apart, since either may be known without the other.
        if (standing.installed) {
            metrics[3].samples.push_back(
                sampleOf(labels({{"destination", path}, {"naam", standing.installed->naam}}),
                         standing.installed->volg));
        }
        if (standing.times.foundCurrent) {
            metrics[4].samples.push_back(
                sampleOf(labels({{"destination", path}}), *standing.times.foundCurrent));
        }
    }
    const std::string sourceLabels = labels({{"source", config.source}, {"index", config.index}});
    if (machine.index.recorded) {
        metrics[5].samples.push_back(sampleOf(sourceLabels, machine.index.recorded->index.volg));
    }
    if (machine.index.expires) {
        metrics[6].samples.push_back(sampleOf(sourceLabels, *machine.index.expires));
    }
    if (machine.keyring) {
        for (const auto& key : machine.keyring->keys) {
            // Standing is judged at the end of the run, the same moment the file reports.
            if (!key.notAfter || machine.keyring->standingOf(key, end) != Standing::trusted) {
                continue;
            }
            metrics[7].samples.push_back(
                sampleOf(labels({{"key", key.text}, {"comment", key.comment}}), *key.notAfter));
        }
    }
    std::string text;
    for (const auto& metric : metrics) {
        // Written even when the metric has no samples, so an unknown figure leaves its HELP and
        // TYPE lines without a value.
        text.append("# HELP ").append(metric.name).append(" ").append(metric.help);
        text.append("\n# TYPE ").append(metric.name).append(" gauge\n");
        for (const auto& sample : metric.samples) {
            text.append(metric.name).append(sample).push_back('\n');
        }
    }
    return text;
}

void writeMetrics(const UpdateConfig& config, const std::vector<DestinationReport>& reports,
                  int status, std::int64_t end) {
    // Outside the try: a Failure thrown while the standing is gathered passes on unchanged,
    // without the advice about the metrics file.
    const std::string text = metricsText(config, standingOf(config), reports, status, end);
    try {
        cli::replaceFile(config.metricsFile, text);
    } catch (const cli::Failure& failure) {
        // Whatever reason the write failed for, it is reported as a configuration matter, with the
        // original message kept in front.
        throw cli::Failure(cli::reason::config,
                           std::string(failure.what()) + " (the metrics-file of " +
                               cli::quote(config.path) +
                               "): the run's own outcome is above; "
                               "make the file's directory writable for this run, or change "
                               "the setting");
    }
}

}  // namespace installer
