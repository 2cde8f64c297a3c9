// What a machine's administrator and monitor see of `update`, through the
// real manifest-install on a mirror's directory the real manifest-sign
// writes: the dry run (changes nothing, says what a run then does), the
// status view (its warnings exactly at their margins, under the settable
// clock of manifest-install-testclock) and the metrics file (read by a
// parser of the text format written here in Python, replaced whole even
// when the run is killed while it writes it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::slurp;

const std::string indexName = "TARQ-OS-index.pkg";

class Standing : public ::testing::Test {
protected:
    Standing() {
        for (const auto* made : {"site", "var", "opt", "cache", "metrics"}) {
            fs::create_directories(dir.path() / made);
        }
        fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
        oldKey = keygen("old.sec");
        keyring = dir.write("keyring", oldKey + " not-after=2027-06-01 release \"key\" \\ 2026\n");
    }

    std::string keygen(const std::string& name) {
        const Outcome made =
            runSigner({"keygen", "-s", (dir.path() / name).string(), "--unencrypted"});
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out.substr(0, 43);
    }
    // Files `names` (with `contents`, else "NAME content") signed together
    // by `key` into the site.
    void release(const std::vector<std::string>& names, const std::string& key = "old.sec",
                 const std::map<std::string, std::string>& contents = {}) {
        std::vector<std::string> args = {"sign",        "-s",       (dir.path() / key).string(),
                                         "--volg",      "next",     "--geldig-tot",
                                         "+30d",        "-q",       "--out-dir",
                                         site.string(), "--ledger", ledger()};
        for (const auto& name : names) {
            const auto given = contents.find(name);
            args.insert(args.end(),
                        {"--package",
                         dir.write("site/" + name,
                                   given != contents.end() ? given->second : name + " content\n")});
        }
        const Outcome signedRun = runSigner(args);
        ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    }
    std::string ledger() const { return (dir.path() / "old.sec.ledger").string(); }
    void index() {
        const Outcome indexed = runSigner({"index", "-s", (dir.path() / "old.sec").string(),
                                           "--out-dir", site.string(), "--naam", indexName, "-q"});
        ASSERT_EQ(indexed.status, 0) << indexed.err;
    }
    std::string opt(const std::string& stem) const { return (dir.path() / "opt" / stem).string(); }
    std::string destination(const std::string& stem, const std::string& more = "") const {
        return "destination " + opt(stem) +
               " state=" + (dir.path() / "var" / (stem + ".state")).string() + " series=TARQ-OS-" +
               stem + "-*.pkg" + more + "\n";
    }
    std::string keyringDestination() const {
        return "destination " + keyring +
               " state=" + (dir.path() / "var" / "keyring.state").string() +
               " series=TARQ-OS-keyring-*.pkg kind=keyring replace-existing\n";
    }
    std::string conf(const std::string& destinations) const {
        return dir.write("update.conf", "source " + site.string() + "\nkeyring " + keyring +
                                            "\nindex " + indexName + "\ncache " +
                                            (dir.path() / "cache").string() + "\nmetrics-file " +
                                            metrics() + "\n" + destinations);
    }
    std::string metrics() const { return (dir.path() / "metrics" / "update.prom").string(); }
    static Outcome install(const std::vector<std::string>& args,
                           const fixture::RunOptions& options = {}) {
        return fixture::runProgram(MV_INSTALL_BINARY, args, options);
    }

    const fixture::TempDir dir;
    const fs::path site = dir.path() / "site";
    std::string oldKey, keyring;
};

// Every file under var/ and opt/, the keyring and the metrics file: its
// bytes and its modification time to the nanosecond.
std::map<std::string, std::string> snapshot(const fixture::TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const auto* under : {"var", "opt", "metrics"}) {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path() / under)) {
            struct stat info;
            EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
            files[entry.path().string()] = std::to_string(info.st_mtim.tv_sec) + "." +
                                           std::to_string(info.st_mtim.tv_nsec) + " " +
                                           (entry.is_regular_file() ? slurp(entry.path()) : "");
        }
    }
    files["keyring"] = slurp(dir.path() / "keyring");
    return files;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A line of the dry run as a run says it: its status word, and its detail
// without what only the dry run adds ("; the state records ...").
std::string asARunSaysIt(std::string line) {
    if (line.starts_with("would-install\t")) line.replace(0, 13, "installed");
    if (const auto why = line.find("; "); line.starts_with("installed\t") && why != line.npos) {
        line.erase(why);
    }
    return line;
}

// The dry run fetches and judges as a run does, writes nothing but the
// cache (no destination, state, lock, index record or metrics file
// changes, to the nanosecond), judges a package signed by the new key of a
// keyring release it would install as a run does, and says per
// destination what the run then does, with the run's exit status.
TEST_F(Standing, TheDryRunChangesNothingAndSaysWhatTheRunThenDoes) {
    release({"TARQ-OS-keyring-1.pkg", "TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg",
             "TARQ-OS-other-1.0.pkg"},
            "old.sec", {{"TARQ-OS-keyring-1.pkg", slurp(keyring)}});
    index();
    const std::string config = conf(destination("tool") + keyringDestination() +
                                    destination("lib") + destination("other"));
    const Outcome first = install({"update", "-c", config});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The publisher adds a key, and signs the next lib with it alone.
    const std::string newKey = keygen("new.sec");
    ASSERT_EQ(runSigner({"adopt", "--ledger", ledger(), "--key", newKey, "-q"}).status, 0);
    release({"TARQ-OS-keyring-2.pkg"}, "old.sec",
            {{"TARQ-OS-keyring-2.pkg", slurp(keyring) + newKey + " release key 2027\n"}});
    release({"TARQ-OS-tool-1.1.pkg"});
    release({"TARQ-OS-lib-1.1.pkg"}, "new.sec");
    // And a series the machine now follows too: no state, no lock yet.
    release({"TARQ-OS-new-1.0.pkg"});
    index();
    dir.write("update.conf", slurp(config) + destination("new"));
    const auto before = snapshot(dir);
    const Outcome dry = install({"update", "-c", config, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(snapshot(dir), before);
    const auto said = linesOf(dry.out);
    const auto saidOf = [&](const std::string& path) {
        for (const auto& line : said) {
            if (line.find("\t" + path + "\t") != std::string::npos) return line;
        }
        return std::string();
    };
    ASSERT_EQ(said.size(), 5u) << dry.out;
    EXPECT_TRUE(
        saidOf(keyring).starts_with("would-install\t" + keyring + "\tok\tTARQ-OS-keyring-2.pkg "))
        << dry.out;
    EXPECT_NE(saidOf(keyring).find("; the state records TARQ-OS-keyring-1.pkg volg "),
              std::string::npos);
    EXPECT_EQ(saidOf(opt("other")),
              "current\t" + opt("other") + "\tok\tTARQ-OS-other-1.0.pkg volg 1");
    EXPECT_TRUE(saidOf(opt("lib"))
                    .starts_with("would-install\t" + opt("lib") + "\tok\tTARQ-OS-lib-1.1.pkg"))
        << dry.out;
    // Signed by the key only the keyring release it did not install trusts.
    EXPECT_NE(saidOf(opt("lib")).find("signed by 'release key 2027'"), std::string::npos);
    EXPECT_NE(saidOf(opt("new"))
                  .find("; no state '" + (dir.path() / "var" / "new.state").string() +
                        "' yet: a first install"),
              std::string::npos)
        << dry.out;
    // What the run then does.
    const Outcome real = install({"update", "-c", config});
    EXPECT_EQ(real.status, 0) << real.out << real.err;
    std::vector<std::string> expected;
    for (const auto& line : said) expected.push_back(asARunSaysIt(line));
    EXPECT_EQ(linesOf(real.out), expected);
    EXPECT_EQ(slurp(opt("lib")), "TARQ-OS-lib-1.1.pkg content\n");

    // A tool 1.2 the mirror lost: the same exit status (75) and lines as
    // the run, nothing written.
    release({"TARQ-OS-tool-1.2.pkg"});
    index();
    fs::remove(site / "TARQ-OS-tool-1.2.pkg");
    const auto unchanged = snapshot(dir);
    const Outcome dryMissing = install({"update", "-c", config, "--dry-run"});
    EXPECT_EQ(snapshot(dir), unchanged);
    const Outcome realMissing = install({"update", "-c", config});
    EXPECT_EQ(dryMissing.status, 75) << dryMissing.out;
    EXPECT_EQ(realMissing.status, 75) << realMissing.out;
    EXPECT_EQ(dryMissing.out, realMissing.out);
}

// The status view's warnings, under the settable clock: the index's at
// exactly 12 hours before its geldig_tot and not a second earlier, a key's
// at exactly 14 days before its not-after (2027-06-01) and not a second
// earlier, each margin settable; a destination never installed warns.
TEST_F(Standing, StatusWarnsExactlyAtEachMargin) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string config = conf(destination("tool"));
    ASSERT_EQ(install({"update", "-c", config}).status, 0);
    const Outcome now = install({"status", "-c", config, "--json"});
    const auto object = nlohmann::json::parse(now.out);
    const std::int64_t expires = object["index"]["expires"]["unix"];
    const std::int64_t notAfter = 1811808000;  // 2027-06-01T00:00:00Z
    ASSERT_EQ(object["keys"][0]["not_after"]["unix"], notAfter);
    const fs::path clock = dir.path() / "clock";
    struct Case {
        std::int64_t at;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> warnings;  // how each begins
    };
    const std::string indexWarning = "the index in the cache expires at ";
    const std::string keyWarning = "the key 'release \"key\" \\\\ 2026' is valid until ";
    const Case cases[] = {
        {expires - 12 * 3600 - 1, {}, 0, {}},
        {expires - 12 * 3600, {}, 1, {indexWarning}},
        {expires - 2 * 3600 - 1, {"--index-hours", "2"}, 0, {}},
        {expires - 2 * 3600, {"--index-hours", "2"}, 1, {indexWarning}},
        {expires, {}, 1, {"the index in the cache expired at "}},
        {notAfter - 14 * 86400 - 1, {}, 1, {"the index in the cache expired at "}},
        {notAfter - 14 * 86400, {}, 1, {"the index in the cache expired at ", keyWarning}},
        {expires - 12 * 3600 - 1, {"--key-days", "170"}, 1, {keyWarning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        dir.write("clock", std::to_string(c.at));
        std::vector<std::string> args = {"status", "-c", config, "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        fixture::RunOptions clocked;
        clocked.prefix = fixture::withClock(clock);
        const Outcome shown = fixture::runProgram(MV_INSTALL_TESTCLOCK, args, clocked);
        EXPECT_EQ(shown.status, c.status) << shown.out << shown.err;
        const auto warnings = nlohmann::json::parse(shown.out)["warnings"];
        ASSERT_EQ(warnings.size(), c.warnings.size()) << shown.out;
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(warnings[i].get<std::string>().starts_with(c.warnings[i])) << warnings[i];
        }
    }
    // Another user reads what the files let it: the states, not root's
    // 0700 cache.
    if (::geteuid() == 0) {
        fs::permissions(dir.path(),
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
        fixture::RunOptions nobody;
        nobody.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        const Outcome asNobody = install({"status", "-c", config}, nobody);
        EXPECT_EQ(asNobody.status, 0) << asNobody.out << asNobody.err;
        EXPECT_NE(asNobody.out.find("  installed: TARQ-OS-tool-1.0.pkg volg 1 (series "
                                    "TARQ-OS-tool-*.pkg)\n  signed by: unknown (the cache is "
                                    "not readable)\n"),
                  std::string::npos)
            << asNobody.out;
    }
    // Not installed: a warning, and nothing of its release.
    const std::string none = dir.write(
        "none.conf", "source " + site.string() + "\nkeyring " + keyring + "\nindex " + indexName +
                         "\ncache " + (dir.path() / "cache").string() + "\n" + destination("none"));
    const Outcome notInstalled = install({"status", "-c", none});
    EXPECT_EQ(notInstalled.status, 1);
    EXPECT_NE(notInstalled.out.find("  installed: nothing (series TARQ-OS-none-*.pkg)\n"),
              std::string::npos)
        << notInstalled.out;
}

// The metrics file's text format, as a parser written from the format's
// rules (not ours) reads it: every line a HELP, a TYPE or a sample of a
// declared metric named manifest_install_*, label values with only the
// escapes \\, \" and \n, UTF-8 throughout. Prints the samples as JSON.
const char* const textFormatParser = R"(
import json, re, sys
text = open(sys.argv[1], 'rb').read().decode('utf-8')
assert text.endswith('\n'), 'no final line feed'
name_re = re.compile(r'[a-zA-Z_:][a-zA-Z0-9_:]*')
helps, types, samples = {}, {}, []
for line in text[:-1].split('\n'):
    if line.startswith('# HELP ') or line.startswith('# TYPE '):
        kind, rest = line[2:6], line[7:]
        name, _, value = rest.partition(' ')
        assert name_re.fullmatch(name), line
        table = helps if kind == 'HELP' else types
        assert name not in table, 'twice: ' + line
        assert not any(s['name'] == name for s in samples), 'after its samples: ' + line
        if kind == 'TYPE':
            assert value in ('counter', 'gauge', 'histogram', 'summary', 'untyped'), line
        else:
            assert re.fullmatch(r'([^\\]|\\\\|\\n)*', value), line
        table[name] = value
        continue
    assert not line.startswith('#') and line, 'stray line: ' + repr(line)
    m = name_re.match(line)
    name, at, labels = m.group(0), m.end(), {}
    if line[at] == '{':
        at += 1
        while line[at] != '}':
            m = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="').match(line, at)
            assert m, line
            at, value = m.end(), ''
            while line[at] != '"':
                if line[at] == '\\':
                    value += {'\\': '\\', '"': '"', 'n': '\n'}[line[at + 1]]
                    at += 2
                else:
                    value += line[at]
                    at += 1
            labels[m.group(1)] = value
            at += 1
            if line[at] == ',':
                at += 1
        at += 1
    assert line[at] == ' ', line
    value = float(line[at + 1:])
    assert name in helps and name in types, 'undeclared: ' + name
    assert name.startswith('manifest_install_'), name
    samples.append({'name': name, 'labels': labels, 'value': value})
json.dump(samples, sys.stdout)
)";

nlohmann::json parsedMetrics(const std::string& path) {
    const Outcome parsed = fixture::runProgram("/usr/bin/python3", {"-c", textFormatParser, path});
    EXPECT_EQ(parsed.status, 0) << parsed.err << slurp(path);
    return nlohmann::json::parse(parsed.status == 0 ? parsed.out : "[]");
}

// A destination whose path holds a double quote and a backslash, a key
// whose comment does: the metrics file and status --json carry them as
// Python's own readers read them back.
TEST_F(Standing, MetricsAndJsonAreReadBackByReadersNotOurs) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string odd = "we\"ird\\dir";
    fs::create_directories(dir.path() / "opt" / odd);
    const std::string config = conf("destination " + opt(odd + "/tool") +
                                    " state=" + (dir.path() / "var" / "tool.state").string() +
                                    " series=TARQ-OS-tool-*.pkg\n" + destination("none"));
    // The series of "none" lists nothing: the run ends 78, and still writes.
    const Outcome ran = install({"update", "-c", config});
    EXPECT_EQ(ran.status, 78) << ran.out << ran.err;
    std::map<std::string, nlohmann::json> byName;
    for (const auto& sample : parsedMetrics(metrics())) {
        byName[sample["name"].get<std::string>() + " " + sample["labels"].dump()] = sample["value"];
    }
    const std::string path = opt(odd + "/tool");
    const auto labelled = [](std::initializer_list<std::pair<const char*, std::string>> pairs) {
        nlohmann::json labels = nlohmann::json::object();
        for (const auto& [name, value] : pairs) labels[name] = value;
        return labels.dump();
    };
    EXPECT_EQ(byName["manifest_install_run_exit_status {}"], 78);
    EXPECT_EQ(byName["manifest_install_installed_volg " +
                     labelled({{"destination", path}, {"naam", "TARQ-OS-tool-1.0.pkg"}})],
              1);
    EXPECT_EQ(
        byName["manifest_install_destination_outcome " +
               labelled(
                   {{"destination", opt("none")}, {"reason", "config"}, {"status", "refused"}})],
        1);
    EXPECT_EQ(byName["manifest_install_key_not_after_timestamp_seconds " +
                     labelled({{"comment", "release \"key\" \\ 2026"}, {"key", oldKey}})],
              1811808000);
    EXPECT_TRUE(byName.contains("manifest_install_current_timestamp_seconds " +
                                labelled({{"destination", path}})));
    EXPECT_FALSE(byName.contains("manifest_install_current_timestamp_seconds " +
                                 labelled({{"destination", opt("none")}})));
    // status --json: one object a line, as Python's json reads it.
    const Outcome shown = install({"status", "-c", config, "--json"});
    const Outcome read = fixture::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys\n"
         "for line in sys.argv[1].split('\\n')[:-1]:\n"
         "    o = json.loads(line)\n"
         "    print(o['destination'], o['installed'] and o['installed']['volg'],\n"
         "          [k['comment'] for k in o['signed_by'] or []])\n",
         shown.out});
    EXPECT_EQ(read.out, path + " 1 ['release \"key\" \\\\ 2026']\n" + opt("none") + " None []\n")
        << read.err << shown.out;
}

// The metrics file is replaced whole: a run killed while it writes the new
// one (after the temporary file is written, before it is renamed) leaves
// the last file as it was, and the temporary beside it is not a name the
// node exporter reads (*.prom); a file that cannot be written is said, and
// a run that was fine then ends 78.
TEST_F(Standing, TheMetricsFileIsReplacedWholeOrNotAtAll) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string config = conf(destination("tool"));
    ASSERT_EQ(install({"update", "-c", config}).status, 0);
    // The first run to find it current records its file's identity in the
    // state; the runs after it, logged and killed, then make the same calls.
    ASSERT_EQ(install({"update", "-c", config}).status, 0);
    // Which fsync is the metrics temporary's, in a run that finds it current.
    const std::string log = (dir.path() / "shim.log").string();
    fixture::RunOptions logged;
    logged.prefix = fixture::shimmed({"MV_SHIM_LOG=" + log});
    ASSERT_EQ(install({"update", "-c", config}, logged).status, 0);
    int fsyncs = 0, metricsFsync = 0;
    for (const auto& line : linesOf(slurp(log))) {
        if (!line.starts_with("fsync ")) continue;
        ++fsyncs;
        if (line.find((dir.path() / "metrics").string() + "/.") != std::string::npos) {
            metricsFsync = fsyncs;
        }
    }
    ASSERT_GT(metricsFsync, 0) << slurp(log);
    const std::string written = slurp(metrics());
    fixture::RunOptions killed;
    killed.prefix =
        fixture::shimmed({"MV_SHIM_AT=fsync:" + std::to_string(metricsFsync) + ":after:9"});
    const Outcome cut = install({"update", "-c", config}, killed);
    EXPECT_EQ(cut.status, 128 + 9);
    EXPECT_EQ(slurp(metrics()), written);
    // Killed with the new file written beside it, not yet renamed.
    std::size_t temporaries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "metrics")) {
        if (entry.path().filename() == "update.prom") continue;
        ++temporaries;
        EXPECT_TRUE(entry.path().filename().string().starts_with(".")) << entry.path();
        EXPECT_NE(entry.path().extension(), ".prom") << entry.path();
    }
    EXPECT_EQ(temporaries, 1u);
    EXPECT_FALSE(parsedMetrics(metrics()).empty());
    // A metrics directory that is not there.
    const std::string lost = dir.write("lost.conf", slurp(config));
    fs::remove_all(dir.path() / "metrics");
    const Outcome unwritable = install({"update", "-c", lost});
    EXPECT_EQ(unwritable.status, 78);
    EXPECT_NE(unwritable.err.find("(the metrics-file of '" + lost + "')"), std::string::npos)
        << unwritable.err;
}

}  // namespace
