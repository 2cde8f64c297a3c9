// The configuration of manifest-install update: a table of files it takes,
// with what it reads from them, and of files it refuses, with the line and
// the rule the message must name.
#include <gtest/gtest.h>

#include <string>

#include "cli/failure.hpp"
#include "support/run.hpp"
#include "update/config.hpp"

namespace {

using installer::Kind;
using installer::parseUpdateConfig;
using installer::UpdateConfig;

const std::string head =
    "source https://mirror.example.org/tool\n"
    "keyring /etc/myapp/keyring\n"
    "index TARQ-OS-index.pkg\n";
const std::string tool =
    "destination /opt/myapp/tool.pkg state=/var/lib/myapp/tool.state series=TARQ-OS-tool-*.pkg\n";

std::string refusalOf(const std::string& text) {
    try {
        parseUpdateConfig(text, "/etc/manifest-install/update.conf");
    } catch (const cli::Failure& failure) {
        return failure.what();
    }
    return "";
}

TEST(UpdateConfig, ReadsTheSmallestFileWithItsDefaults) {
    const UpdateConfig config = parseUpdateConfig(head + tool, "/etc/u.conf");
    EXPECT_EQ(config.source, "https://mirror.example.org/tool");
    EXPECT_EQ(config.keyring, "/etc/myapp/keyring");
    EXPECT_EQ(config.revoked, "");
    EXPECT_EQ(config.index, "TARQ-OS-index.pkg");
    EXPECT_EQ(config.cache, "/var/cache/manifest-install");
    EXPECT_EQ(config.lockWait.count(), 120);
    EXPECT_EQ(config.fetch.parallel, 4u);
    EXPECT_EQ(config.fetch.minimumRate, 1024u);
    EXPECT_EQ(config.fetch.minimumRateWindow.count(), 30);
    EXPECT_EQ(config.fetch.timeout.count(), 3600);
    EXPECT_EQ(config.fetch.caFile, "");
    ASSERT_EQ(config.destinations.size(), 1u);
    const auto& destination = config.destinations[0];
    EXPECT_EQ(destination.path, "/opt/myapp/tool.pkg");
    EXPECT_EQ(destination.state, "/var/lib/myapp/tool.state");
    EXPECT_EQ(destination.series, "TARQ-OS-tool-*.pkg");
    EXPECT_EQ(destination.mode, 0644u);
    EXPECT_EQ(destination.kind, Kind::package);
    EXPECT_FALSE(destination.replaceExisting);
    EXPECT_EQ(destination.line, 4u);
}

// A file of exactly the limit is read (a machine of a thousand destinations
// needs about 150 KiB); one byte more is refused before it is parsed.
TEST(UpdateConfig, ReadsAFileUpToItsSizeLimit) {
    const fixture::TempDir dir;
    const auto fileOf = [&](std::size_t size) {
        std::string text = head + tool;
        const std::string comment = "# " + std::string(97, 'x') + "\n";
        while (text.size() + comment.size() <= size) text += comment;
        const std::size_t rest = size - text.size();
        text += '#';
        text.append(rest - 2, 'y');
        text += '\n';
        EXPECT_EQ(text.size(), size);
        return dir.write("update.conf", text);
    };
    EXPECT_EQ(
        installer::loadUpdateConfig(fileOf(installer::maxUpdateConfigBytes)).destinations.size(),
        1u);
    try {
        installer::loadUpdateConfig(fileOf(installer::maxUpdateConfigBytes + 1));
        ADD_FAILURE() << "a file one byte past the limit was read";
    } catch (const cli::Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("is larger than 1048576 bytes"),
                  std::string::npos)
            << failure.what();
    }
}

TEST(UpdateConfig, ReadsEverySettingAtItsLimits) {
    const UpdateConfig config = parseUpdateConfig(
        "\xEF\xBB\xBF# the machine's update\r\n"
        "\n"
        "  source\thttps://mirror.example.org/tool/  \n"
        "keyring /etc/myapp/keyring\n"
        "revoked /etc/myapp/revoked\n"
        "index TARQ-OS-index.pkg\n"
        "cache /var/cache/myapp\n"
        "ca-file /etc/myapp/mirror-ca.pem\n"
        "lock-wait 86400\n"
        "parallel 16\n"
        "minimum-rate 1073741824\n"
        "minimum-rate-seconds 3600\n"
        "timeout 86400\n"
        "destination /etc/myapp/keyring state=/var/lib/myapp/keyring.state "
        "series=TARQ-OS-keyring-*.pkg kind=keyring replace-existing mode=0600\n"
        "destination /etc/myapp/revoked kind=revocations series=TARQ-OS-revoked-*.pkg "
        "state=/var/lib/myapp/revoked.state\n" +
            tool,
        "/etc/u.conf");
    EXPECT_EQ(config.source, "https://mirror.example.org/tool/");
    EXPECT_EQ(config.revoked, "/etc/myapp/revoked");
    EXPECT_EQ(config.cache, "/var/cache/myapp");
    EXPECT_EQ(config.fetch.caFile, "/etc/myapp/mirror-ca.pem");
    EXPECT_EQ(config.lockWait.count(), 86400);
    EXPECT_EQ(config.fetch.parallel, 16u);
    EXPECT_EQ(config.fetch.minimumRate, 1073741824u);
    EXPECT_EQ(config.fetch.minimumRateWindow.count(), 3600);
    EXPECT_EQ(config.fetch.timeout.count(), 86400);
    ASSERT_EQ(config.destinations.size(), 3u);
    EXPECT_EQ(config.destinations[0].kind, Kind::keyring);
    EXPECT_TRUE(config.destinations[0].replaceExisting);
    EXPECT_EQ(config.destinations[0].mode, 0600u);
    EXPECT_EQ(config.destinations[1].kind, Kind::revocations);
    EXPECT_EQ(config.destinations[2].line, 16u);
    // The lower ends.
    const UpdateConfig low = parseUpdateConfig(head + tool +
                                                   "lock-wait 0\nparallel 1\nminimum-rate 1\n"
                                                   "minimum-rate-seconds 1\ntimeout 1\n",
                                               "/etc/u.conf");
    EXPECT_EQ(low.lockWait.count(), 0);
    EXPECT_EQ(low.fetch.parallel, 1u);
    EXPECT_EQ(low.metricsFile, "");
    EXPECT_EQ(parseUpdateConfig(head + "metrics-file /var/lib/node/m.prom\n" + tool, "/etc/u.conf")
                  .metricsFile,
              "/var/lib/node/m.prom");
    // The index record: beside the first destination's state, or where
    // index-state says.
    EXPECT_EQ(config.indexState, "/var/lib/myapp");
    EXPECT_EQ(
        parseUpdateConfig(head + "index-state /var/lib/records\n" + tool, "/etc/u.conf").indexState,
        "/var/lib/records");
    EXPECT_THROW(parseUpdateConfig(head + "index-state var/lib\n" + tool, "/etc/u.conf"),
                 cli::Failure);
}

TEST(UpdateConfig, RefusesAFileThatBreaksARuleNamingTheLine) {
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"an unknown word", head + "mirror /srv\n" + tool,
         "line 4: unknown word 'mirror' (known: source, keyring"},
        {"a misspelt destination word", head + tool.substr(0, tool.size() - 1) + " mdoe=0755\n",
         "line 4: unknown word 'mdoe=0755' for a destination"},
        {"a setting twice", head + "keyring /etc/other\n" + tool, "line 4: keyring given twice"},
        {"a destination word twice",
         head + tool.substr(0, tool.size() - 1) + " series=TARQ-OS-a-*.pkg\n",
         "line 4: series given twice"},
        {"a setting without its value", head + "cache\n" + tool,
         "line 4: cache takes exactly one value"},
        {"a setting with two values", head + "cache /a /b\n" + tool,
         "line 4: cache takes exactly one value"},
        {"a relative path", head + "cache var/cache\n" + tool,
         "line 4: cache 'var/cache' is not an absolute path"},
        {"a file:// source",
         "source file:///srv/mirror\nkeyring /k\nindex TARQ-OS-index.pkg\n" + tool,
         "line 1: source 'file:///srv/mirror' is neither an absolute directory path nor"},
        {"credentials in the source",
         "source https://u:p@mirror.example.org/\nkeyring /k\nindex TARQ-OS-index.pkg\n" + tool,
         "line 1: source 'https://u:p@mirror.example.org/' holds a user, a password"},
        {"a source with an empty port",
         "keyring /k\nindex TARQ-OS-index.pkg\nsource http://127.0.0.1:/tool\n" + tool,
         "line 3: source 'http://127.0.0.1:/tool' gives no port after its ':'"},
        {"a source with an empty port and no path",
         "source http://127.0.0.1:\nkeyring /k\nindex TARQ-OS-index.pkg\n" + tool,
         "line 1: source 'http://127.0.0.1:' gives no port after its ':'"},
        {"an index that is no naam", "source /srv\nkeyring /k\nindex index.txt\n" + tool,
         "line 3: index 'index.txt' is not a package name"},
        {"parallel 0", head + "parallel 0\n" + tool,
         "line 4: parallel takes a whole number from 1 to 16, not '0'"},
        {"parallel 17", head + "parallel 17\n" + tool,
         "line 4: parallel takes a whole number from 1 to 16, not '17'"},
        {"lock-wait 86401", head + "lock-wait 86401\n" + tool,
         "line 4: lock-wait takes a whole number from 0 to 86400"},
        {"a signed number", head + "timeout +5\n" + tool,
         "line 4: timeout takes a whole number from 1 to 86400, not '+5'"},
        {"minimum-rate past 1 GiB", head + "minimum-rate 1073741825\n" + tool,
         "line 4: minimum-rate takes a whole number from 1 to 1073741824"},
        {"minimum-rate-seconds 3601", head + "minimum-rate-seconds 3601\n" + tool,
         "line 4: minimum-rate-seconds takes a whole number from 1 to 3600"},
        {"timeout 0", head + "timeout 0\n" + tool, "line 4: timeout takes a whole number from 1"},
        {"a destination without a state", head + "destination /opt/a series=TARQ-OS-a-*.pkg\n",
         "line 4: destination has no state=PATH"},
        {"a destination without a series", head + "destination /opt/a state=/var/a\n",
         "line 4: destination has no series=PATTERN"},
        {"a destination without a path", head + "destination\n",
         "line 4: destination needs a path"},
        {"a series of everything", head + "destination /opt/a state=/var/a series=TARQ-OS-*\n",
         "line 4: series 'TARQ-OS-*' "},
        {"a mode with the set-user-ID bit",
         head + "destination /opt/a state=/var/a series=TARQ-OS-a-*.pkg mode=4755\n",
         "line 4: mode '4755' is not a file mode"},
        {"an unknown kind",
         head + "destination /opt/a state=/var/a series=TARQ-OS-a-*.pkg kind=program\n",
         "line 4: kind 'program' is not one of package, keyring, revocations"},
        {"replace-existing with a value",
         head + "destination /opt/a state=/var/a series=TARQ-OS-a-*.pkg replace-existing=yes\n",
         "line 4: unknown word 'replace-existing=yes'"},
        {"a keyring destination elsewhere",
         head + "destination /etc/other state=/var/k series=TARQ-OS-k-*.pkg kind=keyring\n",
         "line 4: a keyring destination is the keyring '/etc/myapp/keyring' itself"},
        {"a revocations destination without revoked",
         head + "destination /etc/r state=/var/r series=TARQ-OS-r-*.pkg kind=revocations\n",
         "line 4: a revocations destination is the revoked file (give one with 'revoked PATH')"},
        {"two destinations, one state",
         head + tool +
             "destination /opt/b state=/var/lib/myapp/tool.state series=TARQ-OS-b-*.pkg\n",
         "line 5: '/var/lib/myapp/tool.state' is named by another destination or state"},
        {"a destination that is a state",
         head + tool +
             "destination /var/lib/myapp/tool.state state=/var/b series=TARQ-OS-b-*.pkg\n",
         "line 5: '/var/lib/myapp/tool.state' is named by another destination or state"},
        {"no source", "keyring /k\nindex TARQ-OS-index.pkg\n" + tool,
         "update.conf': has no 'source' line, which is required"},
        {"no destination", head, "names no destination: nothing to keep current"},
        {"a ca-file for a directory",
         "source /srv\nkeyring /k\nindex TARQ-OS-index.pkg\n"
         "ca-file /etc/ca.pem\n" +
             tool,
         "gives a ca-file, which only an http:// or https:// source uses"},
        {"a control character", head + "cache /var/\x1b[31mcache\n" + tool,
         "line 4: holds the control character '\\x1B'"},
        {"bytes that are not UTF-8", head + "cache /var/\xff\n" + tool, "is not UTF-8 text"},
        {"a relative metrics-file", head + "metrics-file update.prom\n" + tool,
         "line 4: metrics-file"},
        {"a metrics-file that is a state", head + "metrics-file /var/lib/myapp/tool.state\n" + tool,
         "names '/var/lib/myapp/tool.state' as the metrics-file and as a destination, state"},
        {"a metrics-file that is the keyring", head + "metrics-file /etc/myapp/keyring\n" + tool,
         "as the metrics-file and as a destination, state, keyring or revoked file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusalOf(c.text);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_TRUE(message.starts_with("configuration '/etc/manifest-install/update.conf'"))
            << message;
    }
}

}  // namespace
