// manifest-install update up to the install, on releases the real
// manifest-sign signs into a mirror's directory, served as they are, by
// Debian's nginx, or by a server that misbehaves. The install itself is the
// test's own (it copies the verified file and writes the state), so what
// reaches it can be checked: which releases, in which order, from which
// bytes, under which keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "cli/release_index.hpp"
#include "core/file.hpp"
#include "install/index_record.hpp"
#include "install/state.hpp"
#include "servers/servers.hpp"
#include "support/background.hpp"
#include "support/fixture.hpp"
#include "support/run.hpp"
#include "update/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::slurp;
using installer::UpdateStatus;

const std::string indexName = "TARQ-OS-index.pkg";

// What reached the install.
struct Installed {
    std::string destination;
    std::string naam;
    std::string content;
    std::string signedBy;  // the keys' comments in the keyring in force
};

class Update : public ::testing::Test {
protected:
    Update() {
        fs::create_directories(site);
        fs::create_directories(dir.path() / "var");
        fs::create_directories(dir.path() / "opt");
        oldKey = keygen("old.sec");
        keyring = dir.write("keyring", oldKey + " release key 2026\n");
    }

    // A key pair; its public key.
    std::string keygen(const std::string& name) {
        const Outcome made =
            runSigner({"keygen", "-s", (dir.path() / name).string(), "--unencrypted"});
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out.substr(0, 43);
    }
    // Packages `names` (content "NAME content") signed together into the site.
    void release(const std::vector<std::string>& names, const std::string& key = "old.sec",
                 std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"sign",   "-s",        (dir.path() / key).string(),
                                         "--volg", "next",      "--geldig-tot",
                                         "+30d",   "--out-dir", site.string(),
                                         "-q"};
        if (key != "old.sec") args.insert(args.end(), {"--ledger", ledger()});
        args.insert(args.end(), more.begin(), more.end());
        for (const auto& name : names) {
            args.insert(args.end(), {"--package", dir.write("site/" + name, contentOf(name))});
        }
        const Outcome signedRun = runSigner(args);
        ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    }
    static std::string contentOf(const std::string& name) { return name + " content\n"; }
    std::string ledger() const { return (dir.path() / "old.sec.ledger").string(); }
    void index(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {
            "index",     "-s",          (dir.path() / "old.sec").string(),
            "--out-dir", site.string(), "--naam",
            indexName,   "-q"};
        args.insert(args.end(), more.begin(), more.end());
        const Outcome indexed = runSigner(args);
        ASSERT_EQ(indexed.status, 0) << indexed.err;
    }

    // A destination line for `stem` (opt/STEM, var/STEM.state, series
    // TARQ-OS-STEM-*.pkg).
    std::string destination(const std::string& stem, const std::string& more = "") const {
        return "destination " + (dir.path() / "opt" / stem).string() +
               " state=" + (dir.path() / "var" / (stem + ".state")).string() + " series=TARQ-OS-" +
               stem + "-*.pkg" + more + "\n";
    }
    installer::UpdateConfig config(const std::string& source, const std::string& destinations) {
        const std::string text = "source " + source + "\nkeyring " + keyring + "\nindex " +
                                 indexName + "\ncache " + (dir.path() / "cache").string() +
                                 "\nminimum-rate-seconds 2\ntimeout 20\n" + destinations;
        return installer::parseUpdateConfig(text, (dir.path() / "update.conf").string());
    }

    // The run, with the test's install: it records what it got, refuses
    // the destinations in `refuse`, and otherwise puts the file in place
    // and writes the state as an install would.
    std::vector<installer::DestinationReport> run(const installer::UpdateConfig& given,
                                                  const std::set<std::string>& refuse = {}) {
        return installer::runUpdate(
            given, [&](const installer::UpdateConfig&, const installer::UpdateDestination& to,
                       const installer::Keyring& keys, const installer::CachedRelease& release) {
                const auto& manifest = release.package.manifest;
                installed.push_back({to.path, manifest.naam, slurp(release.packagePath),
                                     installer::signersOf(keys, release.package)});
                EXPECT_EQ(fixture::sha256Hex(installed.back().content), manifest.sha256);
                EXPECT_EQ(fs::path(release.index.path).filename(), indexName);
                if (refuse.contains(to.path)) throw cli::Failure("refused by the test");
                fs::copy_file(release.packagePath, to.path, fs::copy_options::overwrite_existing);
                fs::permissions(to.path, static_cast<fs::perms>(to.mode));
                std::ofstream(to.state) << installer::stateText(
                    {manifest.volg, manifest.sha256, manifest.naam, to.series,
                     installer::acceptedIndexOf(release.indexAdmitted), std::nullopt});
                return installer::PreparedRelease();  // done here: nothing to commit
            });
    }

    // "STATUS NAME-OF-DESTINATION DETAIL" for each report, the path cut to
    // its last part.
    static std::vector<std::string> lines(
        const std::vector<installer::DestinationReport>& reports) {
        std::vector<std::string> result;
        for (const auto& report : reports) {
            std::string line = installer::reportLine(report);
            const auto tab = line.find('\t');
            const auto path = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
            line.replace(tab + 1, path.size(), fs::path(path).filename().string());
            result.push_back(line.substr(0, line.size() - 1));
        }
        return result;
    }

    const fixture::TempDir dir;
    const fs::path site = dir.path() / "site";
    std::string oldKey, keyring;
    std::vector<Installed> installed;
};

std::string opt(const fixture::TempDir& dir, const std::string& stem) {
    return (dir.path() / "opt" / stem).string();
}

// Several series brought to their newest listed release from a directory
// and from nginx; then a run with nothing to do fetches the index alone.
TEST_F(Update, BringsEverySeriesToItsNewestReleaseThenHasNothingToDo) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    release({"TARQ-OS-tool-1.1.pkg"});
    index();
    // Published an hour ago: an envelope fetched within the second it was
    // last changed in is never asked about (nginx's validators, of whole
    // seconds, could not tell a change within that second).
    fs::last_write_time(site / (indexName + ".envelope"),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    const servers::Nginx nginx(site, dir.path() / "nginx");
    for (const auto& source : {site.string(), nginx.url()}) {
        SCOPED_TRACE(source);
        fs::remove_all(dir.path() / "var");
        fs::create_directories(dir.path() / "var");
        installed.clear();
        const auto given = config(source, destination("tool") + destination("lib"));
        EXPECT_EQ(
            lines(run(given)),
            (std::vector<std::string>{
                "installed\ttool\tok\tTARQ-OS-tool-1.1.pkg volg 2, signed by 'release key 2026'",
                "installed\tlib\tok\tTARQ-OS-lib-3.0.pkg volg 1, signed by 'release key 2026'"}));
        ASSERT_EQ(installed.size(), 2u);
        EXPECT_EQ(installed[0].content, contentOf("TARQ-OS-tool-1.1.pkg"));
        EXPECT_EQ(installed[1].content, contentOf("TARQ-OS-lib-3.0.pkg"));
        EXPECT_EQ(slurp(opt(dir, "tool")), contentOf("TARQ-OS-tool-1.1.pkg"));
        installed.clear();
        const std::string log = nginx.accessLog();
        EXPECT_EQ(lines(run(given)),
                  (std::vector<std::string>{"current\ttool\tok\tTARQ-OS-tool-1.1.pkg volg 2",
                                            "current\tlib\tok\tTARQ-OS-lib-3.0.pkg volg 1"}));
        EXPECT_TRUE(installed.empty());
        if (source == nginx.url()) {
            // The index its envelope signs, and its supplement, are in the
            // cache already, hashed again: only its envelope is asked for
            // (the key that signed the first envelope has none of its own,
            // and no other key may sign the index).
            // Asked only whether it changed since the copy in the cache
            // (If-None-Match, If-Modified-Since): 304, no body.
            EXPECT_EQ(nginx.accessLog().substr(log.size()), "/TARQ-OS-index.pkg.envelope 304 -\n");
        }
    }
}

// A keyring release is installed before everything else, whatever the
// order of the configuration, and the package its new key signed is taken
// in the same run; when the keyring release is refused, the package is
// refused saying why.
TEST_F(Update, AKeyringReleaseComesFirstAndItsNewKeyServesTheSameRun) {
    const std::string newKey = keygen("new.sec");
    dir.write("site/TARQ-OS-keyring-2.pkg",
              oldKey + " release key 2026\n" + newKey + " release key 2027\n");
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-keyring-2.pkg").string()})
                  .status,
              0);
    ASSERT_EQ(runSigner({"adopt", "--ledger", ledger(), "--key", newKey, "-q"}).status, 0);
    release({"TARQ-OS-tool-2.0.pkg"}, "new.sec");
    index();
    const auto given =
        config(site.string(), destination("tool") + "destination " + keyring +
                                  " state=" + (dir.path() / "var" / "keyring.state").string() +
                                  " series=TARQ-OS-keyring-*.pkg kind=keyring\n");
    EXPECT_EQ(
        lines(run(given, {keyring})),
        (std::vector<std::string>{
            "refused\ttool\tuntrusted\tenvelope '" + site.string() +
                "/TARQ-OS-tool-2.0.pkg.envelope' is not signed by any key the keyring '" + keyring +
                "' trusts now; the keyring release was refused above: a release signed by "
                "a new key is taken once the keyring that trusts it is installed",
            "refused\tkeyring\trefused\trefused by the test"}));
    installed.clear();
    EXPECT_EQ(
        lines(run(given)),
        (std::vector<std::string>{
            "installed\ttool\tok\tTARQ-OS-tool-2.0.pkg volg 2, signed by 'release key 2027'",
            "installed\tkeyring\tok\tTARQ-OS-keyring-2.pkg volg 1, signed by 'release key 2026'"}));
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].naam, "TARQ-OS-keyring-2.pkg");
    EXPECT_EQ(installed[1].naam, "TARQ-OS-tool-2.0.pkg");
    EXPECT_EQ(installed[1].signedBy, "'release key 2027'");
}

// A revocation list signed by a key that a keyring release of the same run
// brings in is taken in that run: keyrings come before revocation lists,
// whatever the configuration's order.
TEST_F(Update, ARevocationListSignedByTheKeyringReleasesNewKeyIsTakenInTheSameRun) {
    const std::string newKey = keygen("new.sec");
    const std::string revoked = dir.write("revoked", "");
    dir.write("site/TARQ-OS-keyring-2.pkg",
              oldKey + " release key 2026\n" + newKey + " release key 2027\n");
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-keyring-2.pkg").string()})
                  .status,
              0);
    ASSERT_EQ(runSigner({"adopt", "--ledger", ledger(), "--key", newKey, "-q"}).status, 0);
    const std::string third = keygen("third.sec");
    ASSERT_EQ(
        runSigner({"sign", "-s", (dir.path() / "new.sec").string(), "--ledger", ledger(), "--volg",
                   "next", "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                   dir.write("site/TARQ-OS-revocations-1.pkg", third + " retired\n")})
            .status,
        0);
    index();
    const std::string text =
        "source " + site.string() + "\nkeyring " + keyring + "\nrevoked " + revoked + "\nindex " +
        indexName + "\ncache " + (dir.path() / "cache").string() + "\ndestination " + revoked +
        " state=" + (dir.path() / "var" / "revoked.state").string() +
        " series=TARQ-OS-revocations-*.pkg kind=revocations replace-existing\ndestination " +
        keyring + " state=" + (dir.path() / "var" / "keyring.state").string() +
        " series=TARQ-OS-keyring-*.pkg kind=keyring replace-existing\n";
    const auto given = installer::parseUpdateConfig(text, (dir.path() / "update.conf").string());
    EXPECT_EQ(
        lines(run(given)),
        (std::vector<std::string>{
            "installed\trevoked\tok\tTARQ-OS-revocations-1.pkg volg 2, signed by 'release key "
            "2027'",
            "installed\tkeyring\tok\tTARQ-OS-keyring-2.pkg volg 1, signed by 'release key "
            "2026'"}));
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].naam, "TARQ-OS-keyring-2.pkg");
    EXPECT_EQ(installed[1].naam, "TARQ-OS-revocations-1.pkg");
}

// A frozen mirror (yesterday's index, expired) updates nothing and says
// what the publisher must do; so does a mirror that changes the index
// between the request for its envelope and the request for it, and one
// whose index never ends.
TEST_F(Update, AnIndexThatIsNotTheCurrentSignedOneUpdatesNothing) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index({"--geldig-tot", "2001-01-01", "--allow-expired"});
    const auto frozen = lines(run(config(site.string(), destination("tool") + destination("lib"))));
    ASSERT_EQ(frozen.size(), 2u);
    for (const auto& line : frozen) {
        EXPECT_NE(line.find("expired at 2001-01-01T00:00:00Z"), std::string::npos) << line;
        EXPECT_NE(line.find("the publisher signs the index again before it expires (daily, "
                            "with manifest-sign refresh-index, or manifest-sign index "
                            "--resign), and this one was not"),
                  std::string::npos)
            << line;
    }
    index();  // today's index
    fs::copy_file(site / (indexName + ".envelope"), dir.path() / "old.envelope");
    fs::copy_file(site / indexName, dir.path() / "old.index");
    // A newer one, published between the two requests, of the same size
    // (1.0 withdrawn, 1.1 released): only its SHA-256 tells it apart.
    for (const auto& name : {"TARQ-OS-tool-1.0.pkg", "TARQ-OS-tool-1.0.pkg.envelope"}) {
        fs::remove(site / name);
    }
    release({"TARQ-OS-tool-1.1.pkg"});
    index();
    ASSERT_EQ(fs::file_size(site / indexName), fs::file_size(dir.path() / "old.index"));
    fs::copy_file(dir.path() / "old.envelope", site / "TARQ-OS-old.pkg.envelope");
    {
        const servers::Misbehaving changing(
            site, R"({"TARQ-OS-index.pkg.envelope": {"first": "TARQ-OS-old.pkg.envelope"}})");
        const auto changed = lines(run(config(changing.url(), destination("tool"))));
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_NE(changed[0].find("refused\ttool\ttampered\t'" + changing.url() +
                                  "/TARQ-OS-index.pkg' has SHA-256 "),
                  std::string::npos)
            << changed[0];
        EXPECT_NE(changed[0].find("the source serves other bytes than the publisher signed"),
                  std::string::npos)
            << changed[0];
    }
    {
        const servers::Misbehaving endless(site, R"({"TARQ-OS-index.pkg": {"endless": true}})");
        const auto refused = lines(run(config(endless.url(), destination("tool"))));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].find("TARQ-OS-index.pkg' is larger than the " +
                                  std::to_string(fs::file_size(site / indexName)) +
                                  " bytes the signed index or envelope gives"),
                  std::string::npos)
            << refused[0];
    }
    EXPECT_TRUE(installed.empty());
}

// The newest listed release of each series; two under one volg, none, or
// one older than what the state records refuse the destination alone.
TEST_F(Update, ChoosesTheNewestListedReleaseOrSaysWhyNot) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-tool-extra-1.0.pkg"});
    release({"TARQ-OS-lib-1.0.pkg"});
    index();
    fs::create_directories(dir.path() / "var");
    std::ofstream(dir.path() / "var" / "lib.state")
        << installer::stateText({9, std::string(64, 'a'), "TARQ-OS-lib-0.9.pkg",
                                 "TARQ-OS-lib-*.pkg", std::nullopt, std::nullopt});
    const auto given = config(site.string(), destination("tool") + destination("lib") +
                                                 destination("none") + destination("tool-extra"));
    const auto reports = lines(run(given));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_NE(
        reports[0].find("refused\ttool\trefused\tthe index 'TARQ-OS-index.pkg' (volg 3) lists both "
                        "'TARQ-OS-tool-1.0.pkg' and 'TARQ-OS-tool-extra-1.0.pkg' under "
                        "volg 1 in the series 'TARQ-OS-tool-*.pkg': which one is newest "
                        "cannot be told; narrow the series"),
        std::string::npos)
        << reports[0];
    EXPECT_NE(reports[1].find("refused\tlib\tolder-index\tthe state '" +
                              (dir.path() / "var" / "lib.state").string() +
                              "' records volg 9, newer than the index 'TARQ-OS-index.pkg' "
                              "(volg 3)'s newest release of the series, TARQ-OS-lib-1.0.pkg "
                              "volg 2: a mirror serving an old index"),
              std::string::npos)
        << reports[1];
    EXPECT_NE(
        reports[2].find("refused\tnone\tconfig\tthe index 'TARQ-OS-index.pkg' (volg 3) lists no "
                        "release of the series 'TARQ-OS-none-*.pkg'"),
        std::string::npos)
        << reports[2];
    EXPECT_EQ(reports[3],
              "installed\ttool-extra\tok\tTARQ-OS-tool-extra-1.0.pkg volg 1, signed by 'release "
              "key 2026'");
}

// A release's size comes from the index (format 2), else from its
// envelope; with neither, its download could not be bounded, and it is
// refused.
TEST_F(Update, TakesEachSizeFromTheIndexOrTheEnvelope) {
    release({"TARQ-OS-tool-1.0.pkg"});
    const std::string sha = fixture::sha256Hex(contentOf("TARQ-OS-lib-1.0.pkg"));
    dir.write("site/TARQ-OS-lib-1.0.pkg", contentOf("TARQ-OS-lib-1.0.pkg"));
    // An envelope signed without grootte, as before the signer wrote it.
    ASSERT_EQ(
        runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                   "--geldig-tot", "+30d", "-o", (site / "TARQ-OS-lib-1.0.pkg.envelope").string(),
                   "--naam", "TARQ-OS-lib-1.0.pkg", "--sha256", sha})
            .status,
        0);
    // A format 1 index, signed without grootte too: it is fetched within
    // the documented limit.
    const std::string text = "manifest-sign-index 1\nTARQ-OS-lib-1.0.pkg " + sha +
                             " 2\nTARQ-OS-tool-1.0.pkg " +
                             fixture::sha256Hex(contentOf("TARQ-OS-tool-1.0.pkg")) + " 1\n";
    dir.write("site/" + indexName, text);
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+1d", "-o", (site / (indexName + ".envelope")).string(),
                         "--naam", indexName, "--sha256", fixture::sha256Hex(text)})
                  .status,
              0);
    const auto reports =
        lines(run(config(site.string(), destination("tool") + destination("lib"))));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0],
              "installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key 2026'");
    EXPECT_NE(reports[1].find(
                  "refused\tlib\trefused\tneither the index 'TARQ-OS-index.pkg' (format 1) nor "
                  "the envelope"),
              std::string::npos)
        << reports[1];
    EXPECT_NE(reports[1].find("the publisher must write the index again"), std::string::npos);
}

// An envelope whose grootte is there but no size (no signer of ours writes
// one; a test key signs it here) is refused, and so is a listed size the
// envelope contradicts.
TEST_F(Update, AnEnvelopeWhoseSizeIsBrokenOrOtherIsRefused) {
    const fixture::Signer signer(42);
    dir.write("keyring", oldKey + " release key 2026\n" + signer.publicKeyText() + " test key\n");
    // The envelope of `content` as `naam` at `volg`, its grootte written as
    // `grootte` (raw JSON).
    const auto envelopeOf = [&](const std::string& naam, const std::string& content,
                                std::int64_t volg, const std::string& grootte) {
        fixture::ManifestFields fields;
        fields.naam = naam;
        fields.sha256 = fixture::sha256Hex(content);
        fields.volg = volg;
        fields.geldig_tot = 4102444800;
        std::string payload = fixture::manifestJson(fields);
        payload.insert(payload.size() - 1, ",\"grootte\":" + grootte);
        return signer.envelope(payload);
    };
    // The package and its envelope in the site; its line in a version 2 index.
    const auto signedWith = [&](const std::string& naam, const std::string& content,
                                std::int64_t volg, const std::string& grootte) {
        dir.write("site/" + naam, content);
        dir.write("site/" + naam + ".envelope", envelopeOf(naam, content, volg, grootte));
        return naam + " " + fixture::sha256Hex(content) + " " + std::to_string(volg) + " " +
               std::to_string(content.size()) + "\n";
    };
    const std::string text = "manifest-sign-index 2\n" +
                             signedWith("TARQ-OS-lib-1.0.pkg", "lib\n", 1, "4") +
                             signedWith("TARQ-OS-tool-1.0.pkg", "tool\n", 1, R"("5")");
    signedWith(indexName, text, 2, std::to_string(text.size()));
    // The lib's envelope again, now giving 5 bytes for its 4.
    dir.write("site/TARQ-OS-lib-1.0.pkg.envelope",
              envelopeOf("TARQ-OS-lib-1.0.pkg", "lib\n", 1, "5"));
    const auto reports =
        lines(run(config(site.string(), destination("tool") + destination("lib"))));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(
        reports[0].ends_with("TARQ-OS-tool-1.0.pkg.envelope' is refused: its grootte is "
                             "not the package's size in bytes (an integer from 0 to "
                             "2^63-1); the publisher must sign it again"))
        << reports[0];
    EXPECT_NE(reports[1].find("the index 'TARQ-OS-index.pkg' lists 'TARQ-OS-lib-1.0.pkg' with "
                              "grootte 4, but its envelope says 5"),
              std::string::npos)
        << reports[1];
    EXPECT_TRUE(installed.empty());
}

// A key's envelope an earlier run fetched and the source no longer holds
// (withdrawn, or the key no longer signs) is never read again from the
// cache: here one of another trusted key, for another index, would make the
// index two releases under one name.
TEST_F(Update, AnEnvelopeTheSourceNoLongerHoldsIsNotTakenFromTheCache) {
    const fixture::Signer other(42);
    dir.write("keyring", oldKey + " release key 2026\n" + other.publicKeyText() + " other key\n");
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    fixture::ManifestFields fields;
    fields.naam = indexName;
    fields.sha256 = std::string(64, 'a');
    fields.volg = 1;
    fields.geldig_tot = 4102444800;
    fs::create_directories(dir.path() / "cache");
    fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
    dir.write("cache/" + indexName + "." + other.publicKeyText() + ".envelope",
              other.envelope(fixture::manifestJson(fields)));
    EXPECT_EQ(
        lines(run(config(site.string(), destination("tool")))),
        (std::vector<std::string>{
            "installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key 2026'"}));
}

// The index is admitted from all its envelopes, as a package is: with its
// NAME.envelope gone and another trusted key's NAME.KEY.envelope present,
// from a directory and from nginx.
TEST_F(Update, TheIndexIsAdmittedFromAnotherKeysEnvelopeAlone) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    fs::rename(site / (indexName + ".envelope"), site / (indexName + "." + oldKey + ".envelope"));
    const servers::Nginx nginx(site, dir.path() / "nginx");
    for (const auto& source : {site.string(), nginx.url()}) {
        SCOPED_TRACE(source);
        fs::remove_all(dir.path() / "var");
        fs::create_directories(dir.path() / "var");
        EXPECT_EQ(
            lines(run(config(source, destination("tool")))),
            (std::vector<std::string>{"installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed "
                                      "by 'release key 2026'"}));
    }
}

// A machine that stayed current under I1 and then under I3, which withdrew
// the release I2 listed, refuses a replayed I2 for every destination: the
// newest index it accepted binds every later run, whether it installed
// anything or not.
TEST_F(Update, AnIndexOlderThanTheNewestAcceptedReachesNoDestination) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg"});
    index();  // I1
    const auto given = config(site.string(), destination("tool") + destination("lib"));
    ASSERT_EQ(run(given).size(), 2u);
    ASSERT_EQ(installed.size(), 2u);
    release({"TARQ-OS-tool-1.1.pkg"});
    index();  // I2, which this machine never sees
    const fs::path i2 = dir.path() / "i2";
    fs::create_directories(i2);
    for (const auto& name :
         {indexName, indexName + ".envelope", std::string("TARQ-OS-tool-1.1.pkg"),
          std::string("TARQ-OS-tool-1.1.pkg.envelope")}) {
        fs::copy_file(site / name, i2 / name);
    }
    for (const auto& name : {"TARQ-OS-tool-1.1.pkg", "TARQ-OS-tool-1.1.pkg.envelope"}) {
        fs::remove(site / name);
    }
    release({"TARQ-OS-lib-1.1.pkg"});
    index();  // I3: tool 1.1 withdrawn, lib 1.1 released
    installed.clear();
    EXPECT_EQ(lines(run(given)),
              (std::vector<std::string>{
                  "current\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1",
                  "installed\tlib\tok\tTARQ-OS-lib-1.1.pkg volg 5, signed by 'release key 2026'"}));
    // tool alone: nothing installed, nothing written for it.
    const auto toolAlone = config(site.string(), destination("tool"));
    EXPECT_EQ(lines(run(toolAlone)),
              (std::vector<std::string>{"current\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1"}));
    for (const auto& entry : fs::directory_iterator(i2)) {
        fs::copy_file(entry.path(), site / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
    installed.clear();
    const auto replayed = lines(run(toolAlone));
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_NE(replayed[0].find("refused\ttool\tolder-index\tthis machine (index state file '"),
              std::string::npos)
        << replayed[0];
    EXPECT_NE(replayed[0].find("is older: a mirror replaying an old index"), std::string::npos)
        << replayed[0];
    EXPECT_TRUE(installed.empty());
}

// With an online key scoped to the index alone: refresh-index's envelope
// keeps an index alive once the release key's has expired; a thief holding
// the online key alone cannot list a withdrawn release (an index signed
// under volg 2^63-1, or one naming another sha256), nor can that key's
// envelope of an index no release key signed stand beside a release key's
// envelope of another.
TEST_F(Update, AStolenOnlineKeyCanFreezeTheIndexButNeverListARelease) {
    const std::string onlineKey = keygen("online.sec");
    dir.write("keyring",
              oldKey + " release key 2026\n" + onlineKey + " scope=" + indexName + " online key\n");
    release({"TARQ-OS-tool-1.0.pkg"});
    release({"TARQ-OS-tool-1.1.pkg"});
    const std::string withdrawn = dir.write("i2.index", "");
    index();  // lists 1.1
    fs::copy_file(site / indexName, withdrawn, fs::copy_options::overwrite_existing);
    for (const auto& name : {"TARQ-OS-tool-1.1.pkg", "TARQ-OS-tool-1.1.pkg.envelope"}) {
        fs::rename(site / name, dir.path() / name);
    }
    // Today's index, 1.1 withdrawn, whose release key's envelope has expired
    // and which the online key signed again.
    index({"--geldig-tot", "2001-01-01", "--allow-expired"});
    const Outcome refreshed =
        runSigner({"refresh-index", "-s", (dir.path() / "online.sec").string(), "--release-key",
                   oldKey, "--out-dir", site.string(), "--naam", indexName, "-q"});
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const auto given = config(site.string(), destination("tool"));
    EXPECT_EQ(
        lines(run(given)),
        (std::vector<std::string>{
            "installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key 2026'"}));
    // The thief serves the withdrawn release and an index listing it.
    for (const auto& name : {"TARQ-OS-tool-1.1.pkg", "TARQ-OS-tool-1.1.pkg.envelope"}) {
        fs::rename(dir.path() / name, site / name);
    }
    const std::string stolenIndexEnvelope = site / (indexName + "." + onlineKey + ".envelope");
    struct Case {
        const char* what;
        std::int64_t volg;
    };
    for (const Case& theft : {Case{"volg 2^63-1", INT64_MAX}, Case{"volg 4", 4}}) {
        SCOPED_TRACE(theft.what);
        fs::copy_file(withdrawn, site / indexName, fs::copy_options::overwrite_existing);
        fixture::ManifestFields fields;
        fields.naam = indexName;
        fields.sha256 = fixture::sha256Hex(slurp(site / indexName));
        fields.volg = theft.volg;
        fields.geldig_tot = 4102444800;
        const std::string payload = dir.write("stolen.json", fixture::manifestJson(fields));
        fs::remove(stolenIndexEnvelope);
        const Outcome stolen =
            runSigner({"sign-payload", "-s", (dir.path() / "online.sec").string(), "--new-series",
                       "--allow-volg-jump", payload, "-o", stolenIndexEnvelope, "--ledger",
                       (dir.path() / "thief.ledger").string()});
        ASSERT_EQ(stolen.status, 0) << stolen.err;
        installed.clear();
        const auto refused = lines(run(given));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].find("is signed by 0 release keys and needs 1 key"), std::string::npos)
            << refused[0];
        EXPECT_NE(refused[0].find("an index key, which counts only beside a release key's "
                                  "envelope of the same index"),
                  std::string::npos)
            << refused[0];
        EXPECT_TRUE(installed.empty());
        fs::remove(dir.path() / "thief.ledger");
    }
}

// The online key's envelope of yesterday's index, still valid, left on the
// mirror beside the index the release key signed today (the new envelopes
// copied before the online machine signs again): the new index is taken,
// its package fetched by the digest the new index gives, not refused as
// two indexes mixed.
TEST_F(Update, YesterdaysOnlineEnvelopeBesideANewIndexIsPassedOver) {
    const std::string onlineKey = keygen("online.sec");
    dir.write("keyring",
              oldKey + " release key 2026\n" + onlineKey + " scope=" + indexName + " online key\n");
    const std::string naam = "TARQ-OS-tool-1.0.pkg";
    const auto publish = [&](const std::string& content) {
        dir.write("site/" + naam, content);
        const Outcome signedRun = runSigner(
            {"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next", "--geldig-tot",
             "+30d", "--out-dir", site.string(), "-q", "--package", (site / naam).string()});
        ASSERT_EQ(signedRun.status, 0) << signedRun.err;
        index({"--by-hash"});
    };
    publish("first\n");
    const Outcome refreshed =
        runSigner({"refresh-index", "-s", (dir.path() / "online.sec").string(), "--release-key",
                   oldKey, "--out-dir", site.string(), "--naam", indexName, "-q"});
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const fs::path online = site / (indexName + "." + onlineKey + ".envelope");
    const fs::path yesterday = dir.path() / "yesterday.envelope";
    fs::copy_file(online, yesterday);
    publish("second\n");
    fs::copy_file(yesterday, online, fs::copy_options::overwrite_existing);
    EXPECT_EQ(lines(run(config(site.string(), destination("tool")))),
              std::vector<std::string>{"installed\ttool\tok\t" + naam +
                                       " volg 3, signed by 'release key 2026'"});
}

// A keyring release of the same run that narrows the online key's scope:
// the index, alive only by that key's envelope, is judged again under the
// new keyring and takes no package.
TEST_F(Update, AKeyringReleaseThatNarrowsTheOnlineKeysScopeStopsTheIndexInTheSameRun) {
    const std::string onlineKey = keygen("online.sec");
    const std::string keyringText =
        oldKey + " release key 2026\n" + onlineKey + " scope=" + indexName + " online key\n";
    dir.write("keyring", keyringText);
    dir.write("site/TARQ-OS-keyring-2.pkg",
              oldKey + " release key 2026\n" + onlineKey + " scope=TARQ-OS-other.pkg online key\n");
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-keyring-2.pkg").string()})
                  .status,
              0);
    release({"TARQ-OS-tool-1.0.pkg"});
    index({"--geldig-tot", "2001-01-01", "--allow-expired"});
    ASSERT_EQ(
        runSigner({"refresh-index", "-s", (dir.path() / "online.sec").string(), "--release-key",
                   oldKey, "--out-dir", site.string(), "--naam", indexName, "-q"})
            .status,
        0);
    const auto given =
        config(site.string(), destination("tool") + "destination " + keyring +
                                  " state=" + (dir.path() / "var" / "keyring.state").string() +
                                  " series=TARQ-OS-keyring-*.pkg kind=keyring\n");
    const auto reports = lines(run(given));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].starts_with("refused\ttool\tuntrusted\tenvelope '" + site.string() +
                                       "/" + indexName + "." + onlineKey + ".envelope'"))
        << reports[0];
    EXPECT_TRUE(reports[0].ends_with(
        "is signed by 'online key', whose scope 'TARQ-OS-other.pkg' "
        "(keyring '" +
        keyring + "' line 2) does not cover '" + indexName + "' under the keyring in force"))
        << reports[0];
    EXPECT_EQ(reports[1],
              "installed\tkeyring\tok\tTARQ-OS-keyring-2.pkg volg 1, signed by 'release key 2026'");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].naam, "TARQ-OS-keyring-2.pkg");
}

// A recorded index binds while every key that vouched for it stands in the
// keyring in force: a keyring that removes one, revokes one or narrows its
// scope frees it; one that names no keys (a version 3 state) stands for
// the record's unnamed keys, and with none binds. The index record itself
// reads back what it wrote and refuses what breaks its rules.
// Version 5 of a state: the file line after version 2's, 3's or 4's lines,
// read back as written; at its longest still within the state's size bound;
// a file line out of its form refuses the state.
TEST(StateFile, Version5KeepsTheFileLineWithinItsBound) {
    installer::InstalledRelease longest{INT64_MAX,
                                        std::string(64, 'a'),
                                        "TARQ-OS-" + std::string(38, 'n') + "-1.pkg",
                                        "TARQ-OS-" + std::string(38, 'n') + "-*.pkg",
                                        std::nullopt,
                                        installer::InstalledFile{UINT64_MAX, UINT64_MAX, UINT64_MAX,
                                                                 INT64_MAX, INT64_MAX, INT64_MAX}};
    for (const int keys : {-1, 0, 32}) {
        SCOPED_TRACE(keys);
        auto release = longest;
        if (keys >= 0) {
            release.index = installer::AcceptedIndex{
                "TARQ-OS-" + std::string(40, 'i') + ".pkg", INT64_MAX, std::string(64, 'b'),
                std::vector<std::string>(static_cast<std::size_t>(keys), std::string(43, 'A'))};
        }
        const std::string text = installer::stateText(release);
        EXPECT_TRUE(text.starts_with("manifest-install state 5\n"));
        EXPECT_LE(text.size(), installer::maxStateBytes);
        const auto read = installer::parseState(text, "s");
        EXPECT_EQ(read.file, release.file);
        EXPECT_EQ(read.index, release.index);
        EXPECT_EQ(installer::stateText(read), text);
    }
    const std::string head = "manifest-install state 5\nvolg 1\nsha256 " + std::string(64, 'a') +
                             "\nnaam TARQ-OS-a-1.pkg\nseries TARQ-OS-a-*.pkg\n";
    EXPECT_NO_THROW(installer::parseState(head + "file 1 2 3 4 5 6\n", "s"));
    for (const std::string line :
         {"file 1 2 3 4 5", "file 1 2 3 4 5 6 7", "file 1 2 3 4 05 6", "file 1 2 3 -4 5 6",
          "file 1 2 3 9223372036854775808 5 6", "file 18446744073709551616 2 3 4 5 6",
          "file 1  2 3 4 5 6", "filE 1 2 3 4 5 6", ""}) {
        SCOPED_TRACE(line);
        EXPECT_THROW(installer::parseState(head + line + (line.empty() ? "" : "\n"), "s"),
                     cli::Failure);
    }
}

TEST(IndexRecord, BindsWhileEveryKeyThatVouchedStands) {
    const fixture::TempDir dir;
    const fixture::Signer release(1), online(2), other(3);
    const std::string r = release.publicKeyText(), o = online.publicKeyText(),
                      x = other.publicKeyText();
    const installer::AcceptedIndex recorded{indexName, 9, std::string(64, 'a'), {r, o}};
    installer::AcceptedIndex unnamed = recorded;
    unnamed.keys.clear();
    struct Case {
        const char* what;
        std::string keyring;
        std::string revoked;
        const installer::AcceptedIndex* index;
        std::vector<std::string> unnamedKeys;
        bool binds;
    };
    const std::string both = r + " release\n" + o + " scope=" + indexName + " online\n";
    const Case cases[] = {
        {"both keys stand", both + x + " other\n", "", &recorded, {}, true},
        {"the online key removed", r + " release\n", "", &recorded, {}, false},
        {"the online key revoked", both, o + "\n", &recorded, {}, false},
        {"the online key's scope narrowed",
         r + " release\n" + o + " scope=TARQ-OS-other.pkg online\n",
         "",
         &recorded,
         {},
         false},
        {"no keys named, none unnamed", r + " release\n", "", &unnamed, {}, true},
        {"no keys named, the unnamed stand", both, "", &unnamed, {r, o}, true},
        {"no keys named, an unnamed one removed", r + " release\n", "", &unnamed, {r, o}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string keyring = dir.write("keyring", c.keyring);
        const std::string revoked = dir.write("revoked", c.revoked);
        EXPECT_EQ(installer::indexStillBinds(installer::loadKeyring(keyring, revoked), *c.index,
                                             c.unnamedKeys),
                  c.binds);
    }
    const installer::IndexRecord record{"https://mirror.example.org/x", recorded, {r}};
    const std::string text = installer::indexRecordText(record);
    const auto back = installer::parseIndexRecord(text, "'f'");
    EXPECT_EQ(back.source, record.source);
    EXPECT_EQ(back.index, record.index);
    EXPECT_EQ(back.unnamedKeys, record.unnamedKeys);
    for (const std::string& broken :
         {text.substr(0, text.size() - 1), text + "\n", "x" + text,
          std::string(text).replace(text.find("index-volg 9"), 12, "index-volg 0"),
          std::string(text).replace(text.find("index-keys " + r), 11 + 43, "index-keys " + r + "="),
          std::string(text).replace(text.find("unnamed-keys " + r), 13 + 43, "unnamed-keys")}) {
        EXPECT_THROW(installer::parseIndexRecord(broken, "'f'"), cli::Failure) << broken;
    }
}

// 404 and 500 in the middle of an update refuse their destinations alone.

// Three destinations of one release (the same package kept in three places)
// take it in one run over HTTP: each file is fetched once, and the package
// installed into every one (each once made its own transfer into one part
// file, and all but one were refused).
TEST_F(Update, SeveralDestinationsOfOneReleaseFetchItOnce) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const servers::Nginx nginx(site, dir.path() / "nginx");
    std::string destinations;
    std::vector<std::string> expected;
    for (const std::string stem : {"a", "b", "c"}) {
        destinations += "destination " + opt(dir, stem) +
                        " state=" + (dir.path() / "var" / (stem + ".state")).string() +
                        " series=TARQ-OS-tool-*.pkg\n";
        expected.push_back("installed\t" + stem +
                           "\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key 2026'");
    }
    EXPECT_EQ(lines(run(config(nginx.url(), destinations))), expected);
    for (const std::string stem : {"a", "b", "c"}) {
        EXPECT_EQ(slurp(opt(dir, stem)), contentOf("TARQ-OS-tool-1.0.pkg"));
    }
    const std::string log = nginx.accessLogWith("/TARQ-OS-tool-1.0.pkg 200");
    // Its key's NAME.KEY.envelope is never asked for: the index's supplement
    // names the release's envelopes, and there is none.
    for (const auto& [name, times] : std::vector<std::pair<std::string, std::size_t>>{
             {"/TARQ-OS-tool-1.0.pkg ", 1},
             {"/TARQ-OS-tool-1.0.pkg.envelope ", 1},
             {"/TARQ-OS-tool-1.0.pkg." + oldKey + ".envelope ", 0}}) {
        std::size_t asked = 0;
        for (auto at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) {
            if (at == 0 || log[at - 1] == '\n') ++asked;
        }
        EXPECT_EQ(asked, times) << name << "\n" << log;
    }
}

// The index's supplement names each release's envelopes, so a run asks the
// mirror only for files it holds: a keyring of three keys (one for every
// package, one for lib alone, which must sign it too, one for tool that
// signed nothing), from nothing and then with nothing to do, leaves no 404
// in nginx's log, and with --by-hash every file but the index's envelopes
// is asked for by its SHA-256. An index signed without the supplement (as
// earlier signers wrote it) still installs, asking for every key's envelope
// as before: the 404s this test looks for.
TEST_F(Update, TheIndexsSupplementLeavesTheMirrorNoMissingFileToLog) {
    const fixture::Signer lib(42);
    const std::string spare = keygen("spare.sec");
    dir.write("keyring",
              oldKey + " release key 2026\n" + lib.publicKeyText() +
                  " scope=TARQ-OS-lib-*.pkg lib key\n" + spare +
                  " scope=TARQ-OS-tool-*.pkg spare key\nthreshold 2 TARQ-OS-lib-*.pkg\n");
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg"});
    fixture::ManifestFields fields;
    fields.naam = "TARQ-OS-lib-1.0.pkg";
    fields.sha256 = fixture::sha256Hex(contentOf(fields.naam));
    fields.volg = 1;
    fields.geldig_tot = 4102444800;
    dir.write("site/" + fields.naam + "." + lib.publicKeyText() + ".envelope",
              lib.envelope(fixture::manifestJson(fields)));
    const servers::Nginx nginx(site, dir.path() / "nginx");
    for (const std::string form : {"", "--by-hash", "--no-supplement"}) {
        SCOPED_TRACE(form);
        const bool supplement = form != "--no-supplement";
        index(form.empty() ? std::vector<std::string>{} : std::vector<std::string>{form});
        fs::remove_all(dir.path() / "var");
        fs::remove_all(dir.path() / "cache");
        fs::create_directories(dir.path() / "var");
        const std::string before = nginx.accessLog();
        const auto given = config(nginx.url(), destination("tool") + destination("lib"));
        EXPECT_EQ(lines(run(given)),
                  (std::vector<std::string>{
                      "installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key "
                      "2026'",
                      "installed\tlib\tok\tTARQ-OS-lib-1.0.pkg volg 1, signed by 'release key "
                      "2026' and 'lib key'"}));
        EXPECT_EQ(lines(run(given)),
                  (std::vector<std::string>{"current\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1",
                                            "current\tlib\tok\tTARQ-OS-lib-1.0.pkg volg 1"}));
        const std::string log = nginx.accessLog().substr(before.size());
        EXPECT_EQ(log.find(" 404 ") == std::string::npos, supplement) << log;
        // In the by-hash layout the packages are asked for by their SHA-256.
        const std::string byHash = "/by-hash/SHA256/" + fields.sha256 + " 200";
        EXPECT_EQ(log.find(byHash) != std::string::npos, form == "--by-hash") << log;
    }
}

// The supplement's reader, at each limit: a line of 32 further envelopes
// (the longest, 3,605 bytes with a naam of 52) and one of 33; a key one
// character short; a line past 4,096 bytes;
// names in order, each once; the header, and the last line feed.
TEST(Supplement, ReadsEachLineWithinItsLimits) {
    const std::string header = "manifest-sign-supplement 1\n";
    const std::string naam = "TARQ-OS-" + std::string(40, 'n') + ".pkg";
    const std::string sha(64, 'a');
    const std::string key(43, 'K');
    const auto line = [&](std::size_t keys, const std::string& keyText) {
        std::string text = naam + " " + sha;
        for (std::size_t i = 0; i < keys; ++i) text += " " + keyText + ":" + sha;
        return text + "\n";
    };
    ASSERT_EQ(line(32, key).size(), 3606u);
    struct Case {
        std::string text;
        std::string refusal;  // empty: read
    };
    const Case cases[] = {
        {header, ""},
        {header + line(32, key), ""},
        {header + line(33, key), "line 2 is not 'NAAM SHA256 [KEY:SHA256]...'"},
        {header + line(1, std::string(42, 'K')), "line 2 is not"},
        {header + line(1, std::string(42, 'K') + "="), "line 2 is not"},
        {header + naam + " " + std::string(64, 'A') + "\n", "line 2 is not"},
        {header + std::string(4097, 'a') + "\n", "line 2 is longer than 4096 bytes"},
        {header + line(0, key) + line(0, key), "line 3 lists"},
        {header + line(0, key).substr(0, line(0, key).size() - 1), "line 2 is cut short"},
        {"manifest-sign-supplement 2\n", "line 1 is not 'manifest-sign-supplement 1'"},
        {"", "line 1 is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        try {
            const auto entries = cli::readSupplement(c.text, "'s'");
            EXPECT_EQ(c.refusal, "");
            if (c.text.size() > header.size()) {
                ASSERT_EQ(entries.size(), 1u);
                EXPECT_EQ(entries[0].naam, naam);
                EXPECT_EQ(entries[0].keyEnvelopes.size(), 32u);
                EXPECT_EQ(cli::supplementLine(entries[0]), line(32, key));
            }
        } catch (const cli::Failure& failure) {
            EXPECT_NE(c.refusal, "") << failure.what();
            EXPECT_NE(std::string(failure.what()).find(c.refusal), std::string::npos)
                << failure.what();
        }
    }
}

// A run while the publisher copies a release onto the mirror (new by-hash
// files first, then the files under their names, the index, its envelope
// last) ends installed: the index's envelope names the index, its
// supplement and its packages by their SHA-256, which no copy changes
// under a name. Three mirrors caught half-way, each for a machine with
// nothing yet: the new index's envelope alone; the new index and its
// envelope over the old package; the old index over the new package and
// its envelope. Without the by-hash files (as a mirror of an index without
// them is) each is refused, as every run during a publish was before; a
// whole release without them is taken under its names.
TEST_F(Update, ARunDuringAPublishEndsInstalled) {
    const std::string naam = "TARQ-OS-tool-1.0.pkg";
    const auto publish = [&](const std::string& content) {
        dir.write("site/" + naam, content);
        const Outcome signedRun = runSigner(
            {"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next", "--geldig-tot",
             "+30d", "--out-dir", site.string(), "-q", "--package", (site / naam).string()});
        ASSERT_EQ(signedRun.status, 0) << signedRun.err;
        index({"--by-hash"});
    };
    publish("first\n");
    const fs::path old = dir.path() / "old";
    fs::copy(site, old, fs::copy_options::recursive);
    publish("second\n");
    const fs::path mirror = dir.path() / "mirror";
    struct Case {
        const char* what;
        std::vector<std::string> copied;  // from the new release, besides by-hash/
        std::string outcome;
    };
    const std::string first =
        "installed\ttool\tok\t" + naam + " volg 1, signed by 'release key 2026'";
    const std::string second =
        "installed\ttool\tok\t" + naam + " volg 3, signed by 'release key 2026'";
    const Case cases[] = {
        {"the new index's envelope alone", {indexName + ".envelope"}, second},
        {"the new index over the old package", {indexName, indexName + ".envelope"}, second},
        {"the old index over the new package", {naam, naam + ".envelope"}, first},
    };
    for (const auto& c : cases) {
        for (const bool byHash : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (byHash ? "" : ", without the by-hash files"));
            fs::remove_all(mirror);
            fs::copy(old, mirror, fs::copy_options::recursive);
            fs::copy(site / "by-hash", mirror / "by-hash",
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            for (const auto& name : c.copied) {
                fs::copy_file(site / name, mirror / name, fs::copy_options::overwrite_existing);
            }
            if (!byHash) fs::remove_all(mirror / "by-hash");
            fs::remove_all(dir.path() / "var");
            fs::remove_all(dir.path() / "cache");
            fs::create_directories(dir.path() / "var");
            const auto reports = lines(run(config(mirror.string(), destination("tool"))));
            ASSERT_EQ(reports.size(), 1u);
            if (byHash) {
                EXPECT_EQ(reports[0], c.outcome);
            } else {
                EXPECT_TRUE(reports[0].starts_with("refused\ttool\t")) << reports[0];
            }
        }
    }
    // A mirror that never copied by-hash/ at all: each file is asked for
    // under its name then, and the release is taken.
    fs::remove_all(mirror);
    fs::copy(site, mirror, fs::copy_options::recursive);
    fs::remove_all(mirror / "by-hash");
    fs::remove_all(dir.path() / "var");
    fs::remove_all(dir.path() / "cache");
    fs::create_directories(dir.path() / "var");
    EXPECT_EQ(lines(run(config(mirror.string(), destination("tool")))),
              std::vector<std::string>{second});
}

// The index's envelope, which changes under its name, is asked for only if
// it changed since the copy in the cache. A server that ignores the question
// (200, always) gives the new release; a 304 to a question not asked (nothing
// in the cache) refuses; a 304 that lies (the file changed) gives the cached
// copy, judged as a fresh one: the older index, or a refusal when the copy is
// not what a key signed.
TEST_F(Update, AsksOnlyWhetherTheIndexsEnvelopeChanged) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const auto given = [&](const std::string& url) { return config(url, destination("tool")); };
    const std::string signedBy = ", signed by 'release key 2026'";
    {
        const servers::Misbehaving ignoring(
            site, R"({"TARQ-OS-index.pkg.envelope": {"validators": true}})");
        EXPECT_EQ(lines(run(given(ignoring.url()))),
                  std::vector<std::string>{"installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1" +
                                           signedBy});
        release({"TARQ-OS-tool-1.1.pkg"});
        index();
        EXPECT_EQ(lines(run(given(ignoring.url()))),
                  std::vector<std::string>{"installed\ttool\tok\tTARQ-OS-tool-1.1.pkg volg 3" +
                                           signedBy});
        EXPECT_NE(
            slurp(dir.path() / "requests.log").find("TARQ-OS-index.pkg.envelope - if-none-match\n"),
            std::string::npos);
    }
    const servers::Misbehaving lying(site,
                                     R"({"TARQ-OS-index.pkg.envelope": {"not_modified": true}})");
    fs::remove_all(dir.path() / "cache");
    auto reports = lines(run(given(lying.url())));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("refused\ttool\tunreachable\t'" + lying.url() +
                                       "/TARQ-OS-index.pkg.envelope' was answered 304 Not "
                                       "Modified, though it was not asked whether it changed"))
        << reports[0];
    {
        // An envelope changed an hour ago: what nginx says of it is kept.
        fs::last_write_time(site / (indexName + ".envelope"),
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        const servers::Nginx nginx(site, dir.path() / "nginx");
        EXPECT_EQ(lines(run(given(nginx.url()))),
                  std::vector<std::string>{"current\ttool\tok\tTARQ-OS-tool-1.1.pkg volg 3"});
    }
    // Published since the cache's copy: the lie gives the older index.
    release({"TARQ-OS-tool-1.2.pkg"});
    index();
    installed.clear();
    EXPECT_EQ(lines(run(given(lying.url()))),
              std::vector<std::string>{"current\ttool\tok\tTARQ-OS-tool-1.1.pkg volg 3"});
    // The cache's copy is judged: other bytes there are refused.
    const fs::path cached = dir.path() / "cache" / (indexName + ".envelope");
    ASSERT_TRUE(fs::exists(fs::path(cached.string() + ".validators")));
    std::string forged = slurp(cached);
    forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
    dir.write("cache/" + indexName + ".envelope", forged);
    reports = lines(run(given(lying.url())));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("refused\ttool\t")) << reports[0];
    EXPECT_TRUE(installed.empty());
}

// One run's transfers share their connections, from one round of fetching
// to the next and past a 404 (the index's envelope of a key that signed
// none): with parallel 1, every request nginx served came on one connection.
TEST_F(Update, ReusesItsConnectionAcrossTheRun) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string newKey = keygen("new.sec");
    dir.write("keyring", oldKey + " release key 2026\n" + newKey + " release key 2027\n");
    const servers::Nginx nginx(site, dir.path() / "nginx");
    EXPECT_EQ(lines(run(config(nginx.url(), destination("tool") + "parallel 1\n"))).size(), 1u);
    ASSERT_EQ(installed.size(), 1u);
    std::istringstream log(nginx.connectionsLog());
    std::string connection, uri, status;
    std::set<std::string> connections, statuses;
    int requests = 0;
    for (int count = 0; log >> connection >> count >> uri >> status;) {
        connections.insert(connection);
        statuses.insert(status);
        EXPECT_EQ(count, ++requests) << uri;
    }
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_TRUE(statuses.contains("404"));
    EXPECT_GE(requests, 5);  // envelopes, supplement, index, a package and its envelope
}

// An envelope is fetched within the verifier's bound, 4095 bytes (not the
// index's): at it, the size is not what refuses it; one byte past it, the
// transfer is refused at the bound. For the index's NAME.envelope, for its
// NAME.KEY.envelope and a package's, from nginx; a threshold of 2 makes the
// key's envelope count.
TEST_F(Update, AnEnvelopeIsFetchedWithinItsBound) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string newKey = keygen("new.sec");
    const servers::Nginx nginx(site, dir.path() / "nginx");
    struct Case {
        std::string file;       // in the site
        const char* threshold;  // a keyring line
    };
    const Case cases[] = {
        {indexName + ".envelope", ""},
        {indexName + "." + newKey + ".envelope", "threshold 2 TARQ-OS-index.pkg\n"},
        {"TARQ-OS-tool-1.0.pkg." + newKey + ".envelope", "threshold 2 TARQ-OS-tool-*.pkg\n"},
    };
    for (const auto& c : cases) {
        const fs::path file = site / c.file;
        const std::string kept = fs::exists(file) ? slurp(file) : "";
        dir.write("keyring",
                  oldKey + " release key 2026\n" + newKey + " release key 2027\n" + c.threshold);
        for (const std::size_t size : {4095, 4096}) {
            SCOPED_TRACE(c.file + " of " + std::to_string(size) + " bytes");
            fs::remove_all(dir.path() / "var");
            fs::create_directories(dir.path() / "var");
            dir.write("site/" + c.file, std::string(size, 'e'));
            const auto reports = lines(run(config(nginx.url(), destination("tool"))));
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(reports[0].starts_with("refused\ttool\t")) << reports[0];
            EXPECT_NE(reports[0].find(nginx.url() + "/" + c.file + "'"), std::string::npos)
                << reports[0];
            EXPECT_EQ(reports[0].find(" than the 4095 bytes ") != std::string::npos, size == 4096)
                << reports[0];
        }
        if (kept.empty()) {
            fs::remove(file);
        } else {
            dir.write("site/" + c.file, kept);
        }
    }
    EXPECT_TRUE(installed.empty());
}

// 404 and 500 in the middle of an update refuse their destinations alone,
// each with its own reason.
TEST_F(Update, AMissingFileOrAServerErrorRefusesItsDestinationAlone) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg", "TARQ-OS-doc-1.0.pkg"});
    index();
    const servers::Misbehaving server(site, R"({"TARQ-OS-lib-1.0.pkg.envelope": {"status": 404},
                                                "TARQ-OS-doc-1.0.pkg": {"status": 500}})");
    const auto reports = lines(
        run(config(server.url(), destination("tool") + destination("lib") + destination("doc"))));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0],
              "installed\ttool\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key 2026'");
    EXPECT_NE(reports[1].find("refused\tlib\tmissing\t'" + server.url() +
                              "/TARQ-OS-lib-1.0.pkg.envelope' is not on the source (HTTP 404)"),
              std::string::npos)
        << reports[1];
    // An envelope that could not be had is no sign of a new key: no word of
    // the keyring.
    EXPECT_TRUE(reports[1].ends_with("its administrator must sync it")) << reports[1];
    EXPECT_NE(reports[2].find("refused\tdoc\tunreachable\t'" + server.url() +
                              "/TARQ-OS-doc-1.0.pkg' failed on the server (HTTP 500)"),
              std::string::npos)
        << reports[2];
}

// The real manifest-install update, on what needs no install: a machine
// that is current exits 0 with one line per destination and nothing on
// stderr, from a directory and from nginx; a refusal is status 1, the lines
// on stdout and one line on stderr; a broken configuration names its line.
TEST_F(Update, TheCommandKeepsItsContract) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    index();
    const servers::Nginx nginx(site, dir.path() / "nginx");
    for (const auto& source : {site.string(), nginx.url()}) {
        SCOPED_TRACE(source);
        const std::string conf =
            dir.write("update.conf", "source " + source + "\nkeyring " + keyring + "\nindex " +
                                         indexName + "\ncache " + (dir.path() / "cache").string() +
                                         "\n" + destination("tool") + destination("lib"));
        installer::parseUpdateConfig(slurp(conf), conf);
        // The states an install would have written.
        fs::remove_all(dir.path() / "var");
        const Outcome first = fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", conf});
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.err,
                  "manifest-install: 2 of 2 destinations refused (the reasons are on "
                  "standard output)\n");
        EXPECT_NE(first.out.find("refused\t" + opt(dir, "tool") + "\t"), std::string::npos)
            << first.out;
        fs::create_directories(dir.path() / "var");
        run(config(source, destination("tool") + destination("lib")));
        const Outcome current = fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", conf});
        EXPECT_EQ(current.status, 0) << current.err;
        EXPECT_EQ(current.err, "");
        EXPECT_EQ(current.out, "current\t" + opt(dir, "tool") +
                                   "\tok\tTARQ-OS-tool-1.0.pkg volg 1\n" + "current\t" +
                                   opt(dir, "lib") + "\tok\tTARQ-OS-lib-3.0.pkg volg 1\n");
    }
    const std::string broken =
        dir.write("broken.conf", "source " + site.string() + "\nkeyring " + keyring + "\nindex " +
                                     indexName + "\nmirror x\n");
    const Outcome refused = fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", broken});
    EXPECT_EQ(refused.status, 78);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("manifest-install: configuration '" + broken +
                                        "' line 4: unknown word 'mirror'"))
        << refused.err;
    const Outcome misspelt = fixture::runProgram(MV_INSTALL_BINARY, {"update", "--confg", broken});
    EXPECT_EQ(misspelt.status, 2);
}

// The progress line (packages, bytes, rate, time left) goes to stderr only
// when it is a terminal (here the pseudo-terminal of util-linux's script),
// and only for work that lasts a second; otherwise stderr stays empty.
TEST_F(Update, ShowsProgressOnlyOnATerminal) {
    dir.write("site/TARQ-OS-tool-1.0.pkg", std::string(200000, 't'));
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-tool-1.0.pkg").string()})
                  .status,
              0);
    index();
    const servers::Misbehaving slow(site, R"({"TARQ-OS-tool-1.0.pkg": {"rate": 160000}})");
    const std::string conf =
        dir.write("update.conf", "source " + slow.url() + "\nkeyring " + keyring + "\nindex " +
                                     indexName + "\ncache " + (dir.path() / "cache").string() +
                                     "\n" + destination("tool"));
    const std::string command = std::string(MV_INSTALL_BINARY) + " update -c " + conf;
    const Outcome onTerminal =
        fixture::runProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
    EXPECT_NE(onTerminal.out.find("\r\033[Kfetching: 0 of 1 packages, "), std::string::npos)
        << onTerminal.out;
    EXPECT_NE(onTerminal.out.find(" of 195.3 KiB ("), std::string::npos) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find(" left"), std::string::npos) << onTerminal.out;
    // The same work again, not on a terminal: the line on stdout alone.
    for (const auto& installedFile :
         {dir.path() / "cache", dir.path() / "opt" / "tool", dir.path() / "var" / "tool.state"}) {
        fs::remove_all(installedFile);
    }
    const Outcome piped = fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", conf});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "installed\t" + opt(dir, "tool") +
                             "\tok\tTARQ-OS-tool-1.0.pkg volg 1, signed by 'release key 2026'\n");
}

// The real manifest-install update, installing: the keyring in force is a
// destination of its own (the publisher's keyring releases replace it), and
// two package series; the source is a directory or nginx.
class Machine : public Update {
protected:
    Machine() {
        fs::create_directories(dir.path() / "other");
        newKey = keygen("new.sec");
    }
    // The configuration file for `source`, with `more` settings.
    std::string conf(const std::string& source, const std::string& more = "",
                     const std::string& cache = "cache") const {
        return dir.write("update.conf",
                         "source " + source + "\nkeyring " + keyring + "\nindex " + indexName +
                             "\ncache " + (dir.path() / cache).string() + "\n" + more +
                             destination("tool") + destination("lib") + "destination " + keyring +
                             " state=" + (dir.path() / "var" / "keyring.state").string() +
                             " series=TARQ-OS-keyring-*.pkg kind=keyring replace-existing\n");
    }
    // A keyring release trusting `keys` (the old key alone, or the new too),
    // signed by the old key, which the publisher's ledger then lets the new
    // key follow.
    void keyringRelease(const std::string& naam, bool withNewKey) {
        const std::string text =
            oldKey + " release key 2026\n" + (withNewKey ? newKey + " release key 2027\n" : "");
        dir.write("site/" + naam, text);
        ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                             "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                             (site / naam).string()})
                      .status,
                  0);
        if (withNewKey) {
            ASSERT_EQ(runSigner({"adopt", "--ledger", ledger(), "--key", newKey, "-q"}).status, 0);
        }
    }
    // The first publication (keyring 1, tool 1.0, lib 3.0), installed; then
    // the second (keyring 2 trusting the new key, tool 1.1 signed by it),
    // not yet.
    // With `twoPackages`, the second publication is tool 1.1 and lib 3.1
    // instead, by the old key: two packages committed together.
    void installedThenPublished(const std::string& conf, bool twoPackages = false) {
        keyringRelease("TARQ-OS-keyring-1.pkg", false);
        release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
        index();
        ASSERT_EQ(update(conf).status, 0);
        if (twoPackages) {
            release({"TARQ-OS-tool-1.1.pkg", "TARQ-OS-lib-3.1.pkg"});
        } else {
            keyringRelease("TARQ-OS-keyring-2.pkg", true);
            release({"TARQ-OS-tool-1.1.pkg"}, "new.sec");
        }
        index();
    }
    // installedThenPublished, saved (restore() brings it back), and the
    // machine as one run of `conf` leaves it from there.
    std::map<std::string, std::string> savedThenUpdated(const std::string& conf,
                                                        bool twoPackages = false) {
        installedThenPublished(conf, twoPackages);
        fs::create_directories(saved);
        copyMachine(dir.path(), saved);
        const Outcome updated = update(conf);
        EXPECT_EQ(updated.status, 0) << updated.err;
        const auto result = machine();
        EXPECT_EQ(result.at("tool"), contentOf("TARQ-OS-tool-1.1.pkg"));
        restore();
        return result;
    }
    void restore() const { copyMachine(saved, dir.path()); }
    // Everything a run may change, with its modes (a directory copied
    // whole takes its source's).
    static void copyMachine(const fs::path& from, const fs::path& to) {
        for (const auto& name : {"var", "opt", "cache", "keyring"}) {
            fs::remove_all(to / name);
            fs::copy(from / name, to / name, fs::copy_options::recursive);
        }
    }
    Outcome update(const std::string& conf, const std::vector<std::string>& shim = {}) const {
        fixture::RunOptions options;
        if (!shim.empty()) options.prefix = fixture::shimmed(shim);
        return fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", conf}, options);
    }
    std::vector<std::string> updateCommand(const std::string& conf,
                                           const std::vector<std::string>& shim) const {
        std::vector<std::string> words = fixture::shimmed(shim);
        words.insert(words.end(), {MV_INSTALL_BINARY, "update", "-c", conf});
        return words;
    }
    // The installed files and the states, by name.
    std::map<std::string, std::string> machine() const {
        std::map<std::string, std::string> files = {{"keyring", slurp(keyring)}};
        for (const auto& stem : {"tool", "lib"}) files[stem] = slurp(opt(dir, stem));
        for (const auto& stem : {"tool", "lib", "keyring"}) {
            files[std::string(stem) + ".state"] =
                recordOf(slurp(dir.path() / "var" / (stem + std::string(".state"))));
        }
        return files;
    }
    // A state's record of its release: its text without the identity of
    // the file a run found current (version 5's file line names this
    // copy's inode and times, which a copy of the machine does not keep).
    static std::string recordOf(const std::string& state) {
        try {
            auto release = installer::parseState(state, "state");
            release.file.reset();
            return installer::stateText(release);
        } catch (const cli::Failure&) {
            return state;
        }
    }
    // What a run left behind beside the installed files: temporary copies,
    // and parts in the cache.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& where :
             {dir.path(), dir.path() / "opt", dir.path() / "var", dir.path() / "cache"}) {
            if (!fs::exists(where)) continue;
            for (const auto& entry : fs::directory_iterator(where)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with(".manifest-install-") || name.ends_with(".part")) {
                    names.push_back(name);
                }
            }
        }
        return names;
    }
    // Every line of `out` begins as one of `expected` does, in order.
    void expectLines(const std::string& out, const std::vector<std::string>& expected) const {
        std::vector<std::string> got;
        for (std::size_t at = 0; at < out.size();) {
            const auto end = out.find('\n', at);
            got.push_back(out.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_EQ(got.size(), expected.size()) << out;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].starts_with(expected[i])) << got[i] << "\nexpected: " << expected[i];
        }
    }
    // An installed or current line (its reason "ok"), or with `reason`.
    std::string line(const char* status, const std::string& path, const std::string& detail) const {
        EXPECT_NE(std::string(status), "refused") << "a refused line names its reason";
        return line(status, path, "ok", detail);
    }
    std::string line(const char* status, const std::string& path, const char* reason,
                     const std::string& detail) const {
        return std::string(status) + "\t" + path + "\t" + reason + "\t" + detail;
    }

    void pinnedThenFreed(bool recordToo);
    void killedAtEveryStep(bool twoPackages);

    std::string newKey;
    const fs::path saved = dir.path() / "saved";
};

// One scenario of several runs from nginx, each publication followed by the
// run an administrator's timer makes: everything installed, nothing to do,
// a keyring release and a package its new key signed taken in one run, and a
// frozen mirror serving yesterday's index, refused with what the publisher
// must do and nothing changed.
TEST_F(Machine, KeepsAMachineCurrentFromNginx) {
    const servers::Nginx nginx(site, dir.path() / "nginx");
    const std::string configuration = conf(nginx.url());
    const std::string tool = opt(dir, "tool"), lib = opt(dir, "lib");
    struct Run {
        const char* what;
        std::function<void()> publish;
        int status;
        std::vector<std::string> lines;  // each line's beginning
    };
    const Run runs[] = {
        {"the first publication, on a machine of a keyring alone",
         [&] {
             keyringRelease("TARQ-OS-keyring-1.pkg", false);
             release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
             index();
         },
         0,
         // Each line as it is decided: the keyring first, before what it may sign.
         {line("installed", keyring, "TARQ-OS-keyring-1.pkg volg "),
          line("installed", tool, "TARQ-OS-tool-1.0.pkg volg "),
          line("installed", lib, "TARQ-OS-lib-3.0.pkg volg ")}},
        {"nothing new",
         [] {},
         0,
         {line("current", tool, "TARQ-OS-tool-1.0.pkg volg "),
          line("current", lib, "TARQ-OS-lib-3.0.pkg volg "),
          line("current", keyring, "TARQ-OS-keyring-1.pkg volg ")}},
        {"a new key, and a package it signed",
         [&] {
             keyringRelease("TARQ-OS-keyring-2.pkg", true);
             release({"TARQ-OS-tool-2.0.pkg"}, "new.sec");
             index();
         },
         0,
         // What is current is known first, then the keyring, then what it signs.
         {line("current", lib, "TARQ-OS-lib-3.0.pkg volg "),
          line("installed", keyring, "TARQ-OS-keyring-2.pkg volg "),
          line("installed", tool, "TARQ-OS-tool-2.0.pkg volg 5, signed by 'release key 2027'")}},
        {"a frozen mirror",
         [&] {
             index({"--geldig-tot", "2001-01-01", "--allow-expired"});
         },
         1,
         // The index's problem once, then each destination pointing to it.
         {line("source", nginx.url(), "expired",
               "envelope '" + nginx.url() + "/TARQ-OS-index.pkg.envelope' expired"),
          line("refused", tool, "expired", "see above"),
          line("refused", lib, "expired", "see above"),
          line("refused", keyring, "expired", "see above")}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        run.publish();
        const auto before = run.status == 0 ? std::map<std::string, std::string>() : machine();
        const Outcome updated = update(configuration);
        EXPECT_EQ(updated.status, run.status) << updated.err;
        expectLines(updated.out, run.lines);
        if (run.status == 0) {
            EXPECT_EQ(updated.err, "");
        } else {
            EXPECT_NE(updated.out.find("the publisher signs the index again before it expires "
                                       "(daily, with manifest-sign refresh-index, or "
                                       "manifest-sign index --resign)"),
                      std::string::npos);
            EXPECT_EQ(machine(), before);
        }
    }
    EXPECT_EQ(slurp(tool), contentOf("TARQ-OS-tool-2.0.pkg"));
    EXPECT_EQ(slurp(keyring), slurp(site / "TARQ-OS-keyring-2.pkg"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A keyring release that would strand the index the machine follows (a
// threshold of two keys for the index, where one release key and the online
// key are left: the online key only vouches again for what release keys
// signed), or the series of another configured destination, is refused by
// the real update, naming what it would strand; the machine keeps its
// keyring, and the corrected release is taken by the next run.
TEST_F(Machine, AKeyringReleaseThatWouldStrandTheIndexOrASeriesIsRefused) {
    const std::string online = keygen("online.sec");
    const auto keyringText = [&](const std::string& more) {
        return oldKey + " release key 2026\n" + online + " scope=" + indexName +
               " online index key\n" + more;
    };
    const auto publish = [&](const std::string& naam, const std::string& text,
                             std::vector<std::string> more) {
        std::vector<std::string> args = {"sign",   "-s",        (dir.path() / "old.sec").string(),
                                         "--volg", "next",      "--geldig-tot",
                                         "+30d",   "--out-dir", site.string(),
                                         "-q",     "--package", dir.write("site/" + naam, text)};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_EQ(runSigner(args).status, 0);
        ASSERT_EQ(runSigner({"index", "-s", (dir.path() / "old.sec").string(), "-s",
                             (dir.path() / "online.sec").string(), "--ledger", ledger(),
                             "--out-dir", site.string(), "--naam", indexName, "-q"})
                      .status,
                  0);
    };
    dir.write("keyring", keyringText(""));
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    ASSERT_EQ(runSigner({"adopt", "--ledger", ledger(), "--key", online, "-q"}).status, 0);
    publish("TARQ-OS-keyring-1.pkg", keyringText(""), {});
    const std::string configuration = conf(site.string());
    const Outcome first = update(configuration);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(slurp(keyring), keyringText(""));

    publish("TARQ-OS-keyring-2.pkg", keyringText("threshold 2 " + indexName + "\n"),
            {"--allow-stranding"});
    const Outcome stranded = update(configuration);
    EXPECT_EQ(stranded.status, 1);
    expectLines(stranded.out, {line("current", opt(dir, "tool"), "TARQ-OS-tool-1.0.pkg volg 1"),
                               line("current", opt(dir, "lib"), "TARQ-OS-lib-3.0.pkg volg 1"),
                               line("refused", keyring, "refused", "package '")});
    EXPECT_NE(stranded.out.find("/TARQ-OS-keyring-2.pkg' is not a keyring this program can "
                                "install: keyring '"),
              std::string::npos)
        << stranded.out;
    EXPECT_NE(
        stranded.out.find("/TARQ-OS-keyring-2.pkg' could never admit the index '" + indexName +
                          "' the machine follows: of the keys it trusts now that may sign "
                          "it, 1 is not a key for the index alone, and it needs 2 keys"),
        std::string::npos)
        << stranded.out;
    EXPECT_EQ(slurp(keyring), keyringText(""));

    // Sound for the index and the keyrings, but no key left for the tools
    // and libraries this machine follows: the signer cannot know them, the
    // machine refuses it.
    publish("TARQ-OS-keyring-3.pkg",
            oldKey + " scope=TARQ-OS-keyring-*.pkg release key 2026\n" + online +
                " scope=TARQ-OS-i*.pkg index key\n",
            {});
    const Outcome narrowed = update(configuration);
    EXPECT_EQ(narrowed.status, 1);
    EXPECT_NE(narrowed.out.find("/TARQ-OS-keyring-3.pkg' trusts now 0 keys whose scope covers "
                                "every release of the series 'TARQ-OS-tool-*.pkg' and needs 1 "
                                "key: the destinations of that series would be stranded"),
              std::string::npos)
        << narrowed.out;
    EXPECT_EQ(slurp(keyring), keyringText(""));

    publish("TARQ-OS-keyring-4.pkg", keyringText("# corrected\n"), {});
    const Outcome mended = update(configuration);
    EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
    EXPECT_EQ(slurp(keyring), keyringText("# corrected\n"));
}

// A destination is current only as an install leaves it: its bytes, owned
// by the run's user, with its configured mode. The same bytes made
// writable by everyone (another user's copy in a shared directory), or given
// to another user, are installed again; the run after that finds them
// current.
// The copy beside each destination is made by the kernel from the cache
// (copy_file_range) where it can, and copied and hashed where it cannot:
// either way the run leaves the same machine, and nothing behind.
TEST_F(Machine, InstallsTheSameWhetherTheKernelCopiesOrNot) {
    const std::string configuration = conf(site.string());
    const auto updated = savedThenUpdated(configuration);
    for (const char* refused : {"", "18", "95", "38"}) {  // none, EXDEV, EOPNOTSUPP, ENOSYS
        SCOPED_TRACE(refused);
        restore();
        const Outcome run = update(
            configuration,
            *refused
                ? std::vector<std::string>{std::string("MV_SHIM_NO_COPY_FILE_RANGE=") + refused}
                : std::vector<std::string>{});
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(machine(), updated);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(Machine, TheSameBytesWithAnotherModeOrOwnerAreInstalledAgain) {
    keyringRelease("TARQ-OS-keyring-1.pkg", false);
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    index();
    const std::string configuration = conf(site.string());
    ASSERT_EQ(update(configuration).status, 0);
    const std::string tool = opt(dir, "tool"), lib = opt(dir, "lib");
    ASSERT_EQ(::chmod(tool.c_str(), 0666), 0);
    // Only root can give a file away.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(lib.c_str(), 4321, 4321), 0);
    }
    const Outcome again = update(configuration);
    EXPECT_EQ(again.status, 0) << again.err;
    if (root) {
        expectLines(again.out, {line("current", keyring, "TARQ-OS-keyring-1.pkg volg "),
                                line("installed", tool, "TARQ-OS-tool-1.0.pkg volg "),
                                line("installed", lib, "TARQ-OS-lib-3.0.pkg volg ")});
    } else {
        expectLines(again.out, {line("current", lib, "TARQ-OS-lib-3.0.pkg volg "),
                                line("current", keyring, "TARQ-OS-keyring-1.pkg volg "),
                                line("installed", tool, "TARQ-OS-tool-1.0.pkg volg ")});
    }
    for (const auto& path : {tool, lib}) {
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
        EXPECT_EQ(info.st_uid, ::geteuid()) << path;
    }
    const Outcome current = update(configuration);
    EXPECT_EQ(current.status, 0) << current.err;
    expectLines(current.out, {line("current", tool, "TARQ-OS-tool-1.0.pkg volg "),
                              line("current", lib, "TARQ-OS-lib-3.0.pkg volg "),
                              line("current", keyring, "TARQ-OS-keyring-1.pkg volg ")});
}

// A directory mirror whose files are links into its pool is read alike
// with openat2 and where it is missing (the system-call shim answers
// ENOSYS, as under the shipped unit's RestrictSUIDSGID=yes): a link that
// stays inside the mirror is followed, through a linked directory and a
// '..' that stays inside too; one whose '..' leaves it, or whose target is
// an absolute path (even one back into the mirror), is refused, saying so.
TEST_F(Machine, ReadsAMirrorOfLinksInsideItWithOrWithoutOpenat2) {
    keyringRelease("TARQ-OS-keyring-1.pkg", false);
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    index();
    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror);
    fs::rename(site, mirror / "pool");
    fs::create_directory_symlink("pool", mirror / "current");
    fs::create_directories(dir.path() / "elsewhere");
    for (const auto& entry : fs::directory_iterator(mirror / "pool")) {
        const std::string name = entry.path().filename().string();
        std::string target = "pool/" + name;
        if (name.starts_with("TARQ-OS-tool-")) target = "current/../current/" + name;
        if (name == "TARQ-OS-lib-3.0.pkg") {
            fs::copy_file(entry.path(), dir.path() / "elsewhere" / name);
            target = "../elsewhere/" + name;
        }
        if (name == "TARQ-OS-keyring-1.pkg") target = entry.path().string();
        fs::create_symlink(target, mirror / name);
    }
    const std::string configuration = conf(mirror.string());
    const std::string leaves = "' is a symbolic link that does not stay inside '" +
                               mirror.string() + "'; a link is followed only to a file inside it";
    for (const std::vector<std::string>& shim :
         {std::vector<std::string>{}, std::vector<std::string>{"MV_SHIM_NO_OPENAT2=1"}}) {
        SCOPED_TRACE(shim.empty() ? "openat2" : "no openat2");
        for (const auto& made : {"var", "opt", "cache"}) {
            fs::remove_all(dir.path() / made);
            fs::create_directories(dir.path() / made);
        }
        fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
        const Outcome updated = update(configuration, shim);
        EXPECT_EQ(updated.status, 1) << updated.err;
        expectLines(updated.out,
                    {line("refused", keyring, "refused",
                          "file '" + (mirror / "TARQ-OS-keyring-1.pkg").string() + leaves),
                     line("installed", opt(dir, "tool"), "TARQ-OS-tool-1.0.pkg volg "),
                     line("refused", opt(dir, "lib"), "refused",
                          "file '" + (mirror / "TARQ-OS-lib-3.0.pkg").string() + leaves)});
        EXPECT_EQ(slurp(opt(dir, "tool")), contentOf("TARQ-OS-tool-1.0.pkg"));
    }
}

// The state update writes is the one install writes for the same release
// through the same index.
TEST_F(Machine, RecordsTheStateInstallWithItsIndexRecords) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    keyringRelease("TARQ-OS-keyring-1.pkg", false);
    index();
    ASSERT_EQ(update(conf(site.string())).status, 0);
    const auto inSite = [&](const std::string& name) { return (site / name).string(); };
    const Outcome byHand = fixture::runProgram(
        MV_INSTALL_BINARY,
        {"install", "-k", keyring, "-s", (dir.path() / "other" / "tool.state").string(),
         "--first-install", "--series", "TARQ-OS-tool-*.pkg", "--index",
         inSite(indexName + ".envelope"), "--index-file", inSite(indexName),
         inSite("TARQ-OS-tool-1.0.pkg.envelope"), inSite("TARQ-OS-tool-1.0.pkg"),
         (dir.path() / "other" / "tool").string()});
    ASSERT_EQ(byHand.status, 0) << byHand.err;
    EXPECT_EQ(slurp(dir.path() / "var" / "tool.state"), slurp(dir.path() / "other" / "tool.state"));
    EXPECT_NE(slurp(dir.path() / "var" / "tool.state").find("\nindex-naam " + indexName + "\n"),
              std::string::npos);
}

// A machine pinned by an index a stolen online key signed under volg
// 2^63-1 refuses every genuine index, until the keyring release that
// removes the online key frees it in the run that installs it: a state
// written as installers before this rule wrote it (version 3, naming no
// keys; no record of the newest index), or with the record of the newest
// index pinned too, naming the online key (then the index reaches no
// package, but the keyring release it lists is still judged).
void Machine::pinnedThenFreed(bool recordToo) {
    const std::string onlineKey = keygen("online.sec");
    const std::string keyring1 =
        oldKey + " release key 2026\n" + onlineKey + " scope=" + indexName + " online key\n";
    dir.write("keyring", keyring1);
    const std::string configuration = conf(site.string());
    dir.write("site/TARQ-OS-keyring-1.pkg", keyring1);
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-keyring-1.pkg").string()})
                  .status,
              0);
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    index();
    const Outcome first = update(configuration);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto recorded = installer::parseState(slurp(dir.path() / "var" / "tool.state"), "s");
    ASSERT_TRUE(recorded.index);
    EXPECT_EQ(recorded.index->keys, std::vector<std::string>{oldKey});
    // Pinned: what update wrote after taking the thief's index, before keys
    // were recorded.
    installer::InstalledRelease pinned = recorded;
    pinned.index = installer::AcceptedIndex{indexName, INT64_MAX, std::string(64, 'f'), {}};
    dir.write("var/tool.state", installer::stateText(pinned));
    ASSERT_TRUE(slurp(dir.path() / "var" / "tool.state").starts_with("manifest-install state 3\n"));
    std::string record;
    for (const auto& entry : fs::directory_iterator(dir.path() / "var")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("index-") && name.ends_with(".state")) record = entry.path();
    }
    ASSERT_FALSE(record.empty());
    const std::string tool = opt(dir, "tool"), lib = opt(dir, "lib");
    if (recordToo) {
        dir.write(
            fs::relative(record, dir.path()),
            installer::indexRecordText({site.string(),
                                        {indexName, INT64_MAX, std::string(64, 'f'), {onlineKey}},
                                        {oldKey, onlineKey}}));
    } else {
        fs::remove(record);
    }
    release({"TARQ-OS-tool-1.1.pkg"});
    index();
    const Outcome stillPinned = update(configuration);
    EXPECT_EQ(stillPinned.status, 1);
    if (recordToo) {
        const std::string why = "this machine (index state file '" + record + "') accepted";
        // The packages are told once the index is judged, after the keyring.
        expectLines(stillPinned.out, {line("current", keyring, "TARQ-OS-keyring-1.pkg"),
                                      line("refused", tool, "older-index", why),
                                      line("refused", lib, "older-index", why)});
    } else {
        expectLines(stillPinned.out, {line("current", lib, "TARQ-OS-lib-3.0.pkg"),
                                      line("current", keyring, "TARQ-OS-keyring-1.pkg"),
                                      line("refused", tool, "older-index", "state file '")});
    }
    EXPECT_NE(stillPinned.out.find("is older: a mirror replaying an old index"), std::string::npos)
        << stillPinned.out;
    // The keyring release that removes the online key.
    dir.write("site/TARQ-OS-keyring-2.pkg", oldKey + " release key 2026\n");
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-keyring-2.pkg").string()})
                  .status,
              0);
    index();
    const Outcome freed = update(configuration);
    EXPECT_EQ(freed.status, 0) << freed.out << freed.err;
    // With the record pinned, lib is told only once the keyring release has
    // freed the index.
    const std::string libCurrent = line("current", lib, "TARQ-OS-lib-3.0.pkg");
    const std::string keyringInstalled = line("installed", keyring, "TARQ-OS-keyring-2.pkg");
    expectLines(freed.out, {recordToo ? keyringInstalled : libCurrent,
                            recordToo ? libCurrent : keyringInstalled,
                            line("installed", tool, "TARQ-OS-tool-1.1.pkg")});
    EXPECT_EQ(slurp(tool), contentOf("TARQ-OS-tool-1.1.pkg"));
    const auto now = installer::parseState(slurp(dir.path() / "var" / "tool.state"), "s");
    ASSERT_TRUE(now.index);
    EXPECT_LT(now.index->volg, INT64_MAX);
    EXPECT_EQ(now.index->keys, std::vector<std::string>{oldKey});
    const auto newest = installer::parseIndexRecord(slurp(record), "r");
    EXPECT_EQ(newest.index, *now.index);
}

TEST_F(Machine, AKeyringReleaseThatRemovesTheKeyOfAPinnedIndexFreesTheMachine) {
    pinnedThenFreed(false);
}

TEST_F(Machine, AKeyringReleaseThatRemovesTheKeyOfAPinnedRecordFreesTheMachine) {
    pinnedThenFreed(true);
}

// Killed before and after every fsync and rename, and after every lock, of a run that takes a
// keyring release and a package its new key signed, and run again: every file is the old one or
// the new one, never a package of the new key without the keyring that trusts it, never a state
// behind what is installed; the next run ends with everything current and nothing half-written
// left.
TEST_F(Machine, KilledAtEveryStepEndsCurrentWhenRunAgain) {
    killedAtEveryStep(false);
}

// The same for two packages committed together (install/install.hpp,
// commitReleases): both copies made durable, then both states, then both
// renames. Killed anywhere, no file is ahead of its state, and a file is
// new only once every state of the group is.
TEST_F(Machine, KilledAtEveryStepOfAGroupedCommitEndsCurrentWhenRunAgain) {
    killedAtEveryStep(true);
}

void Machine::killedAtEveryStep(bool twoPackages) {
    const std::string configuration = conf(site.string());
    const auto updated = savedThenUpdated(configuration, twoPackages);
    const auto old = machine();
    if (twoPackages) {
        ASSERT_NE(old.at("lib"), updated.at("lib"));
    }
    std::size_t killed = 0;
    for (const char* call : {"flock", "fsync", "renameat"}) {
        for (const char* when : {"before", "after"}) {
            // A lock about to be taken has changed nothing yet.
            if (std::string(call) == "flock" && std::string(when) == "before") continue;
            for (int n = 1;; ++n) {
                const std::string at = std::string(call) + ":" + std::to_string(n) + ":" + when;
                SCOPED_TRACE(at);
                restore();
                const Outcome crashed =
                    update(configuration, {"MV_SHIM_AT=" + at + ":" + std::to_string(SIGKILL)});
                if (crashed.status != 128 + SIGKILL) {
                    EXPECT_EQ(crashed.status, 0) << crashed.err;  // never reached there
                    break;
                }
                ++killed;
                const auto now = machine();
                for (const auto& [name, content] : now) {
                    EXPECT_TRUE(content == old.at(name) || content == updated.at(name)) << name;
                }
                // A state never lags behind its file, and the new key's
                // package is never in before the keyring that trusts it.
                for (const auto& name : {"tool", "lib", "keyring"}) {
                    if (now.at(name) == updated.at(name)) {
                        EXPECT_EQ(now.at(name + std::string(".state")),
                                  updated.at(name + std::string(".state")));
                    }
                }
                if (now.at("tool") == updated.at("tool")) {
                    EXPECT_EQ(now.at("keyring"), updated.at("keyring"));
                }
                if (twoPackages &&
                    (now.at("tool") == updated.at("tool") || now.at("lib") == updated.at("lib"))) {
                    EXPECT_EQ(now.at("tool.state"), updated.at("tool.state"));
                    EXPECT_EQ(now.at("lib.state"), updated.at("lib.state"));
                }
                const Outcome again = update(configuration);
                EXPECT_EQ(again.status, 0) << again.err << again.out;
                // Every file and state as one whole run leaves them: the next
                // run finds them current (KeepsAMachineCurrentFromNginx).
                EXPECT_EQ(machine(), updated);
                EXPECT_EQ(leftovers(), std::vector<std::string>{});
            }
        }
    }
    EXPECT_GT(killed, 0u);
}

// A destination found current by hashing its file has the file's identity
// and times recorded in its state (version 5); later runs take a file with
// the same identity as current without reading it. Bytes changed in place
// with the size and the modification time restored (touch -d) change the
// change time, and are caught at once. Only one who can also make the
// recorded identity match (root setting the clock back, or writing the
// state) gets past it, until the re-hash: due rehash-after seconds after
// the last (not at exactly that many, at one more), or at once with
// --rehash.
TEST_F(Machine, AFileKnownByItsIdentityIsHashedAgainWhenAnyOfItChangesOrItsTimeComes) {
    const std::string configuration = conf(site.string(), "rehash-after 100\n");
    keyringRelease("TARQ-OS-keyring-1.pkg", false);
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"});
    index();
    ASSERT_EQ(update(configuration).status, 0);
    const Outcome hashed = update(configuration);
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    const fs::path tool = opt(dir, "tool");
    const fs::path toolState = dir.path() / "var" / "tool.state";
    ASSERT_TRUE(slurp(toolState).starts_with("manifest-install state 5\n")) << slurp(toolState);
    const std::string good = contentOf("TARQ-OS-tool-1.0.pkg");
    // Other bytes of the same size, its modification time put back.
    const auto tamper = [&] {
        const auto modified = fs::last_write_time(tool);
        std::string other = good;
        other[0] = 'X';
        std::ofstream(tool, std::ios::binary | std::ios::trunc) << other;
        fs::last_write_time(tool, modified);
        ASSERT_EQ(fs::file_size(tool), good.size());
    };
    // What root can do besides: the recorded identity made to match.
    const std::int64_t hashedAt = ::time(nullptr);
    const auto forgeRecord = [&] {
        auto recorded = installer::parseState(slurp(toolState), "state");
        struct stat info;
        ASSERT_EQ(::stat(tool.c_str(), &info), 0);
        recorded.file = installer::installedFileOf(info, hashedAt);
        dir.write("var/tool.state", installer::stateText(recorded));
    };
    const std::string reinstalled = "installed\t" + tool.string() + "\t";
    const std::string current = "current\t" + tool.string() + "\t";
    const auto clocked = [&](std::int64_t at, std::vector<std::string> more = {}) {
        dir.write("clock", std::to_string(at) + "\n");
        fixture::RunOptions options;
        options.prefix = {"env", "MV_TEST_CLOCK=" + (dir.path() / "clock").string()};
        std::vector<std::string> args = {"update", "-c", configuration};
        args.insert(args.end(), more.begin(), more.end());
        return fixture::runProgram(MV_INSTALL_TESTCLOCK, args, options);
    };

    tamper();
    const Outcome atOnce = update(configuration);
    EXPECT_EQ(atOnce.status, 0) << atOnce.err;
    EXPECT_NE(atOnce.out.find(reinstalled), std::string::npos) << atOnce.out;
    EXPECT_EQ(slurp(tool), good);

    struct Case {
        const char* what;
        std::int64_t at;
        std::vector<std::string> more;
        bool caught;
    };
    const Case cases[] = {
        {"rehash-after seconds since the hash: not due", hashedAt + 100, {}, false},
        {"one second more: due", hashedAt + 101, {}, true},
        {"--rehash", hashedAt, {"--rehash"}, true},
        {"a clock before the hash: due", hashedAt - 1, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tamper();
        forgeRecord();
        const Outcome run = clocked(c.at, c.more);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.caught ? reinstalled : current), std::string::npos) << run.out;
        EXPECT_EQ(slurp(tool) == good, c.caught);
        if (!c.caught) {
            ASSERT_EQ(clocked(hashedAt, {"--rehash"}).status, 0);
        }
    }
}

// Two runs at once: the second waits for the first's lock (the cache's, or
// a destination's state when the runs have caches of their own) and ends
// with nothing refused, or gives up at its lock wait having changed
// nothing; either way the machine ends as one run leaves it, never a mix.
TEST_F(Machine, TwoRunsAtOnceNeverMix) {
    const std::string configuration = conf(site.string());
    const auto updated = savedThenUpdated(configuration);
    const std::string installedLines = "installed\t" + opt(dir, "tool");
    struct Case {
        const char* what;
        const char* holdAt;  // where the first run stops
        std::string more;    // the second run's settings
        std::string cache;   // the second run's cache
        bool waits;
    };
    const Case cases[] = {
        {"one cache: the second waits", "flock:1:after", "", "cache", true},
        {"one cache, no wait: the second gives up", "flock:1:after", "lock-wait 0\n", "cache",
         false},
        {"two caches: the second waits for the keyring's state, held while the first installs "
         "it",
         "fsync:1:after", "", "cache2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        const auto before = machine();
        const fixture::TempDir firstLogs, secondLogs;
        fixture::Background first(
            firstLogs.path(), updateCommand(configuration, {std::string("MV_SHIM_AT=") + c.holdAt +
                                                            ":" + std::to_string(SIGSTOP)}));
        ASSERT_TRUE(first.waitUntilStopped());
        const std::string second = conf(site.string(), c.more, c.cache);
        fixture::Background other(secondLogs.path(), updateCommand(second, {}));
        if (c.waits) {
            EXPECT_TRUE(other.stillRunningAfter(std::chrono::milliseconds(400)));
        } else {
            const Outcome otherEarly = other.finishWithin(std::chrono::seconds(10));
            // A lock held by another run: try again later.
            EXPECT_EQ(otherEarly.status, 75);
            EXPECT_EQ(otherEarly.out, "");
            EXPECT_NE(otherEarly.err.find("is still held"), std::string::npos) << otherEarly.err;
            EXPECT_EQ(machine(), before);
        }
        first.resume();
        const Outcome firstDone = first.finish();
        EXPECT_EQ(firstDone.status, 0) << firstDone.err;
        EXPECT_NE(firstDone.out.find(installedLines), std::string::npos) << firstDone.out;
        if (c.waits) {
            const Outcome otherDone = other.finish();
            EXPECT_EQ(otherDone.status, 0) << otherDone.err << otherDone.out;
        }
        EXPECT_EQ(machine(), updated);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A message blames the party that must act and names what to change: a
// source or an index that is not there is the configuration's (78, naming
// the setting), not an incomplete mirror; a mirror that lacks a listed
// package is the mirror's; a server that does not answer, or answers
// another scheme, says which setting to check; a ca-file that is not there
// is found when the configuration is read; a destination's series= that is
// not its state's is not called an old index; an expired index names both
// ways the publisher signs it again. Each case through the real binary.
TEST_F(Machine, EachMessageBlamesWhoMustActAndNamesTheSetting) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg"});
    index();
    const fs::path lacking = dir.path() / "lacking";
    fs::copy(site, lacking);
    fs::remove(lacking / "TARQ-OS-tool-1.0.pkg");
    const servers::Nginx nginx(site, dir.path() / "nginx");
    std::string stopped;
    {
        const servers::Nginx gone(site, dir.path() / "gone");
        stopped = gone.url();
    }
    const std::string https = "https://" + nginx.url().substr(std::string("http://").size());
    const std::string confPath = (dir.path() / "update.conf").string();
    const std::string toolState = (dir.path() / "var" / "tool.state").string();
    struct Case {
        const char* what;
        std::string source;
        std::string more;  // settings before the destinations
        std::string destinations;
        int status;
        std::vector<std::string> says;     // in stdout and stderr
        std::vector<std::string> saysNot;  // in neither
        std::function<void()> before = {};
    };
    const std::string tool = destination("tool");
    const std::string otherIndex = "index TARQ-OS-indx.pkg\n";
    const Case cases[] = {
        {"a source directory that does not exist",
         "/srv/manifest-install-no-such-mirror",
         "",
         tool,
         78,
         {"source\t/srv/manifest-install-no-such-mirror\tconfig\t", "check source in", confPath},
         {"sync", "PrivateTmp", "ProtectHome"}},
        {"a source under /tmp that this run cannot see",
         "/tmp/manifest-install-no-such-mirror",
         "",
         tool,
         78,
         {"\tconfig\t", "PrivateTmp=", "systemctl edit manifest-install-update.service"},
         {"sync"}},
        {"a source under /home",
         "/home/no-such-user/mirror",
         "",
         tool,
         78,
         {"\tconfig\t", "ProtectHome="},
         {"sync"}},
        {"an index the source directory does not hold",
         site.string(),
         otherIndex,
         tool,
         78,
         {"\tconfig\t", "TARQ-OS-indx.pkg", "check index and source", confPath},
         {"sync"}},
        {"an index the server does not hold",
         nginx.url(),
         otherIndex,
         tool,
         78,
         {"\tconfig\t", "TARQ-OS-indx.pkg", "check index and source", confPath},
         {"sync"}},
        {"a mirror that lacks a package its index lists",
         lacking.string(),
         "",
         tool,
         75,
         {"refused\t" + opt(dir, "tool") + "\tmissing\t", "its administrator must sync it"},
         {"check index"}},
        {"nothing listens at the source",
         stopped,
         "",
         tool,
         75,
         {"\tunreachable\t", "is the mirror up", "check source in", confPath},
         {}},
        {"https to a server that speaks http",
         https,
         "",
         tool,
         75,
         {"\tunreachable\t", "does not speak TLS", "http://", "source in", confPath},
         {}},
        {"a ca-file that does not exist",
         https,
         "ca-file " + (dir.path() / "no-ca.pem").string() + "\n",
         tool,
         78,
         {"ca-file", (dir.path() / "no-ca.pem").string(), "No such file", confPath},
         {"certificate is not trusted"}},
        {"a ca-file that is a directory",
         https,
         "ca-file " + dir.path().string() + "\n",
         tool,
         78,
         {"ca-file", "not a regular file"},
         {"certificate is not trusted"}},
        {"a series= that is not the one its state binds, of older releases",
         site.string(),
         "",
         "destination " + opt(dir, "tool") + " state=" + toolState + " series=TARQ-OS-lib-*.pkg\n",
         78,
         {"refused\t" + opt(dir, "tool") + "\tconfig\t", "'TARQ-OS-lib-*.pkg'",
          "'TARQ-OS-tool-*.pkg'", "series=", confPath, "no release of the series"},
         {"old index"},
         [&] {
             std::ofstream(toolState) << installer::stateText(
                 {7, std::string(64, 'a'), "TARQ-OS-tool-3.0.pkg", "TARQ-OS-tool-*.pkg", {}, {}});
         }},
        {"an index past its geldig_tot",
         site.string(),
         "",
         tool,
         1,
         {"\texpired\t", "manifest-sign refresh-index", "manifest-sign index --resign"},
         {},
         [&] {
             index({"--geldig-tot", "2001-01-01", "--allow-expired"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& made : {"var", "opt", "cache"}) {
            fs::remove_all(dir.path() / made);
            fs::create_directories(dir.path() / made);
        }
        fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
        if (c.before) c.before();
        std::string text = "source " + c.source + "\nkeyring " + keyring + "\n" +
                           (c.more.starts_with("index ") ? "" : "index " + indexName + "\n") +
                           "cache " + (dir.path() / "cache").string() + "\nlock-wait 0\n" + c.more +
                           c.destinations;
        dir.write("update.conf", text);
        const Outcome ran = update(confPath);
        EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
        const std::string said = ran.out + ran.err;
        for (const auto& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << part;
        for (const auto& part : c.saysNot) EXPECT_EQ(said.find(part), std::string::npos) << part;
    }
}

// A lock another run holds: update names its own setting (lock-wait in
// update.conf, not install's --lock-wait), calls the cache's lock the
// cache's, and on a terminal says once that it waits, rather than waiting
// in silence; on a pipe it says nothing while it waits.
TEST_F(Machine, ABusyLockNamesTheSettingAndOnATerminalSaysItWaits) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    fs::create_directories(dir.path() / "cache");
    fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
    const std::string confPath =
        dir.write("update.conf", "source " + site.string() + "\nkeyring " + keyring + "\nindex " +
                                     indexName + "\ncache " + (dir.path() / "cache").string() +
                                     "\nlock-wait 1\n" + destination("tool"));
    const std::string stateLock = (dir.path() / "var" / "tool.state.lock").string();
    struct Case {
        const char* what;
        std::string held;  // the file whose lock the test holds
        bool terminal;
        int status;
        std::vector<std::string> says, saysNot;
    };
    const Case cases[] = {
        {"a state's lock",
         stateLock,
         false,
         75,
         {"refused\t" + opt(dir, "tool") + "\tbusy\t", "another run on this state",
          "lock-wait in " + cli::quote(confPath)},
         {"--lock-wait", "waiting"}},
        {"the cache's lock",
         (dir.path() / "cache").string(),
         false,
         75,
         {"another run using the cache", "lock-wait in " + cli::quote(confPath)},
         {"--lock-wait", "this state", "waiting"}},
        {"the cache's lock, on a terminal",
         (dir.path() / "cache").string(),
         true,
         75,
         {"waiting up to 1 seconds for the cache directory", "held by another run"},
         {"--lock-wait"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool directory = fs::is_directory(c.held);
        const mv::Descriptor lock(
            ::open(c.held.c_str(), O_RDONLY | O_CLOEXEC | (directory ? 0 : O_CREAT), 0600));
        ASSERT_TRUE(lock.valid());
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        const Outcome ran =
            c.terminal
                ? fixture::runProgram(
                      "/usr/bin/script",
                      {"-qec",
                       std::string(MV_INSTALL_BINARY) + " update -c " + confPath + " 2>&1; exit $?",
                       "/dev/null"})
                : update(confPath);
        if (!c.terminal) {
            EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
        }
        const std::string said = ran.out + ran.err;
        for (const auto& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << part;
        for (const auto& part : c.saysNot) EXPECT_EQ(said.find(part), std::string::npos) << part;
        if (c.terminal) {
            EXPECT_EQ(said.find("waiting"), said.rfind("waiting")) << "said once: " << said;
        }
    }
}

// A trust refusal whose cause is a keyring this machine can no longer
// renew by itself (every envelope it read is signed by keys it does not
// know, or knows only as expired) says that the publisher's current
// keyring must be copied here by hand once; one it still renews (a
// package tampered with) says nothing of it.
TEST_F(Machine, ATrustRefusalOfAKeyringLeftBehindSaysToCopyTheKeyringOnce) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string unknown = keygen("unknown.sec");
    struct Case {
        const char* what;
        std::string keyringText;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"signed by a key the machine does not know",
         unknown + " someone else\n",
         {"\tuntrusted\t", "not signed by any key the keyring", "by hand once"}},
        {"signed by a key the machine knows as expired",
         oldKey + " not-after=2001-01-01 release key 2026\n" + unknown + " someone else\n",
         {"\tuntrusted\t", "valid only until", "by hand once"}},
        {"no key of the machine is valid now",
         oldKey + " not-after=2001-01-01 release key 2026\n",
         {"\tuntrusted\t", "holds no key valid now", "by hand once"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("keyring", c.keyringText);
        fs::remove_all(dir.path() / "cache");
        const Outcome ran = update(dir.write(
            "update.conf", "source " + site.string() + "\nkeyring " + keyring + "\nindex " +
                               indexName + "\ncache " + (dir.path() / "cache").string() + "\n" +
                               destination("tool")));
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        for (const auto& part : c.says) EXPECT_NE(ran.out.find(part), std::string::npos) << part;
    }
    // The keyring destination's release signed by the new key alone, which
    // this machine's keyring never received: the chain is broken there.
    dir.write("keyring", oldKey + " release key 2026\n");
    keyringRelease("TARQ-OS-keyring-1.pkg", true);
    dir.write("site/TARQ-OS-keyring-2.pkg", newKey + " release key 2027\n");
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "new.sec").string(), "--ledger", ledger(),
                         "--volg", "next", "--geldig-tot", "+30d", "--out-dir", site.string(), "-q",
                         "--package", (site / "TARQ-OS-keyring-2.pkg").string()})
                  .status,
              0);
    index();
    fs::remove_all(dir.path() / "cache");
    const Outcome keyringOnly = update(conf(site.string()));
    EXPECT_EQ(keyringOnly.status, 1) << keyringOnly.out << keyringOnly.err;
    EXPECT_NE(keyringOnly.out.find("refused\t" + keyring + "\tuntrusted\t"), std::string::npos)
        << keyringOnly.out;
    EXPECT_NE(keyringOnly.out.find("by hand once"), std::string::npos) << keyringOnly.out;
    // Trusted and tampered with: the keyring is not the cause.
    dir.write("keyring", oldKey + " release key 2026\n");
    for (const auto& made : {"var", "opt"}) {
        fs::remove_all(dir.path() / made);
        fs::create_directories(dir.path() / made);
    }
    fs::remove_all(dir.path() / "cache");
    std::string bytes = contentOf("TARQ-OS-tool-1.0.pkg");
    bytes[0] = 'X';
    dir.write("site/TARQ-OS-tool-1.0.pkg", bytes);
    const Outcome tampered = update(
        dir.write("update.conf", "source " + site.string() + "\nkeyring " + keyring + "\nindex " +
                                     indexName + "\ncache " + (dir.path() / "cache").string() +
                                     "\n" + destination("tool")));
    EXPECT_EQ(tampered.status, 1) << tampered.out << tampered.err;
    EXPECT_NE(tampered.out.find("\ttampered\t"), std::string::npos) << tampered.out << tampered.err;
    EXPECT_EQ(tampered.out.find("by hand"), std::string::npos) << tampered.out;
}

// What the run's user may not do, and what it leaves: a run as a user who
// may not open the cache says the run lacks permission and who runs update;
// a destination the file system refuses to write (the unit's read-only
// view, EROFS, made by the shim) points to the unit's ReadWritePaths; a
// mistyped state path that is refused leaves no lock file behind.
TEST_F(Machine, WhatTheRunMayNotDoIsSaidAsSuchAndLeavesNoLock) {
    release({"TARQ-OS-tool-1.0.pkg"});
    index();
    const std::string tool = opt(dir, "tool");
    const auto confWith = [&](const std::string& destinations) {
        return dir.write("update.conf", "source " + site.string() + "\nkeyring " + keyring +
                                            "\nindex " + indexName + "\ncache " +
                                            (dir.path() / "cache").string() + "\n" + destinations);
    };
    {
        SCOPED_TRACE("a mistyped state path, refused");
        dir.write("opt/tool", "what was there\n");
        const std::string typo = (dir.path() / "var" / "tool.stat").string();
        const Outcome ran = update(
            confWith("destination " + tool + " state=" + typo + " series=TARQ-OS-tool-*.pkg\n"));
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_TRUE(ran.out.starts_with("refused\t" + tool + "\t")) << ran.out;
        EXPECT_NE(ran.out.find("is the state's path right?"), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("replace-existing on the destination's line"), std::string::npos)
            << ran.out;
        EXPECT_FALSE(fs::exists(typo + ".lock"));
        EXPECT_FALSE(fs::exists(typo));
        fs::remove(dir.path() / "opt" / "tool");
    }
    {
        SCOPED_TRACE("a destination on a read-only file system");
        const Outcome ran = update(confWith(destination("tool")),
                                   {"MV_SHIM_READ_ONLY=" + (dir.path() / "opt").string()});
        EXPECT_EQ(ran.status, 78) << ran.out << ran.err;
        EXPECT_TRUE(ran.out.starts_with("refused\t" + tool + "\tconfig\t")) << ran.out;
        for (const auto& part : {"Read-only file system", "ReadWritePaths=",
                                 "systemctl edit manifest-install-update.service"}) {
            EXPECT_NE(ran.out.find(part), std::string::npos) << part << "\n" << ran.out;
        }
    }
    {
        SCOPED_TRACE("a user who may not open the cache");
        confWith(destination("tool"));
        fs::create_directories(dir.path() / "cache");
        fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(dir.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                            fs::perms::others_read,
                        fs::perm_options::replace);
        fs::permissions(keyring, fs::perms::others_read, fs::perm_options::add);
        fs::permissions(dir.path() / "update.conf", fs::perms::others_read, fs::perm_options::add);
        fixture::RunOptions options;
        options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        const Outcome ran = fixture::runProgram(
            MV_INSTALL_BINARY, {"update", "-c", (dir.path() / "update.conf").string()}, options);
        EXPECT_EQ(ran.status, 78) << ran.out << ran.err;
        EXPECT_NE(ran.err.find("this run lacks permission"), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find("runs as root"), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find("symbolic link"), std::string::npos) << ran.err;
        // The cache its own, the states' directory root's.
        ASSERT_EQ(::chown((dir.path() / "cache").c_str(), 65534, 65534), 0);
        const Outcome states = fixture::runProgram(
            MV_INSTALL_BINARY, {"update", "-c", (dir.path() / "update.conf").string()}, options);
        EXPECT_EQ(states.status, 78) << states.out << states.err;
        EXPECT_NE(states.out.find("cannot open the lock file"), std::string::npos) << states.out;
        EXPECT_NE(states.out.find("this run lacks permission"), std::string::npos) << states.out;
    }
}

// How a run ends, through the real binary: each outcome produced by its
// own condition (the source's server stopped, a destination's state lock
// held by the test with lock-wait 0, a series the index lists nothing of,
// a package whose bytes are not the signed ones), each line with its reason
// word, and the run's status the most serious of its destinations': a
// refusal of trust (1) over the configuration (78) over try again later
// (75) over done (0).
TEST_F(Update, EachOutcomeHasItsExitStatusAndItsReasonOnItsLine) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg"});
    index();
    // A copy of the site whose tool package has other bytes of the same size.
    const fs::path tampered = dir.path() / "tampered";
    fs::copy(site, tampered);
    std::string bytes = contentOf("TARQ-OS-tool-1.0.pkg");
    bytes[0] = 'X';
    dir.write("tampered/TARQ-OS-tool-1.0.pkg", bytes);
    std::string stopped;
    {
        const servers::Nginx nginx(site, dir.path() / "nginx");
        stopped = nginx.url();
    }
    struct Case {
        const char* what;
        std::string source;
        std::vector<std::string> stems;  // the destinations
        bool libBusy;                    // lib's state lock held by the test
        int status;
        std::vector<std::string> lines;  // each line's first fields, in order
    };
    const std::string tool = opt(dir, "tool"), lib = opt(dir, "lib"), none = opt(dir, "none");
    const Case cases[] = {
        {"done",
         site.string(),
         {"tool", "lib"},
         false,
         0,
         {"installed\t" + tool + "\tok\t", "installed\t" + lib + "\tok\t"}},
        {"the server stopped: said once for the source",
         stopped,
         {"tool", "lib"},
         false,
         75,
         {"source\t" + stopped + "\tunreachable\t", "refused\t" + tool + "\tunreachable\tsee above",
          "refused\t" + lib + "\tunreachable\tsee above"}},
        {"a lock busy",
         site.string(),
         {"tool", "lib"},
         true,
         75,
         {"refused\t" + lib + "\tbusy\tlock file '", "installed\t" + tool + "\tok\t"}},
        {"the configuration over a busy lock",
         site.string(),
         {"none", "lib"},
         true,
         78,
         {"refused\t" + none + "\tconfig\tthe index ", "refused\t" + lib + "\tbusy\t"}},
        {"a refusal of trust over a busy lock",
         tampered.string(),
         {"tool", "lib"},
         true,
         1,
         {"refused\t" + lib + "\tbusy\t", "refused\t" + tool + "\ttampered\t'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& made : {"var", "opt", "cache"}) {
            fs::remove_all(dir.path() / made);
            fs::create_directories(dir.path() / made);
        }
        fs::permissions(dir.path() / "cache", fs::perms::owner_all, fs::perm_options::replace);
        std::string destinations;
        for (const auto& stem : c.stems) destinations += destination(stem);
        const std::string conf =
            dir.write("update.conf", "source " + c.source + "\nkeyring " + keyring + "\nindex " +
                                         indexName + "\ncache " + (dir.path() / "cache").string() +
                                         "\nlock-wait 0\n" + destinations);
        mv::Descriptor lock;
        if (c.libBusy) {
            const std::string lockPath = (dir.path() / "var" / "lib.state.lock").string();
            lock = mv::Descriptor(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(lock.valid());
            ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        }
        const Outcome ran = fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", conf});
        EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < ran.out.size();) {
            const auto end = ran.out.find('\n', at);
            got.push_back(ran.out.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_EQ(got.size(), c.lines.size()) << ran.out;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].starts_with(c.lines[i])) << got[i] << "\nexpected: " << c.lines[i];
        }
    }
}

// Each line is written when its destination is decided: a destination
// found current is on the pipe while a slow server still sends another's
// package, well before the run ends.
TEST_F(Update, EachLineArrivesWhenItsDestinationIsDecided) {
    release({"TARQ-OS-tool-1.0.pkg"});
    dir.write("site/TARQ-OS-lib-1.0.pkg", std::string(150000, 'l'));
    ASSERT_EQ(runSigner({"sign", "-s", (dir.path() / "old.sec").string(), "--volg", "next",
                         "--geldig-tot", "+30d", "--out-dir", site.string(), "-q", "--package",
                         (site / "TARQ-OS-lib-1.0.pkg").string()})
                  .status,
              0);
    index();
    fs::create_directories(dir.path() / "var");
    run(config(site.string(), destination("tool")));  // tool is current from now on
    const servers::Misbehaving slow(site, R"({"TARQ-OS-lib-1.0.pkg": {"rate": 60000}})");
    const std::string conf =
        dir.write("update.conf", "source " + slow.url() + "\nkeyring " + keyring + "\nindex " +
                                     indexName + "\ncache " + (dir.path() / "cache").string() +
                                     "\n" + destination("tool") + destination("lib"));
    using clock = std::chrono::steady_clock;
    FILE* pipe = ::popen((std::string(MV_INSTALL_BINARY) + " update -c " + conf).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::vector<std::pair<std::string, clock::time_point>> lines;
    while (std::fgets(buffer, sizeof buffer, pipe)) lines.emplace_back(buffer, clock::now());
    const auto ended = clock::now();
    EXPECT_EQ(::pclose(pipe), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].first.starts_with("current\t" + opt(dir, "tool") + "\tok\t"))
        << lines[0].first;
    EXPECT_TRUE(lines[1].first.starts_with("installed\t" + opt(dir, "lib") + "\tok\t"))
        << lines[1].first;
    // The package takes some 2.5 seconds at that rate.
    EXPECT_GT(ended - lines[0].second, std::chrono::milliseconds(1500));
}

// When standard output is the journal (JOURNAL_STREAM names its device and
// inode), each line starts with its priority: info for installed or
// current, warning for try again later, err for a refusal; when
// JOURNAL_STREAM names another stream, or is not set, never.
TEST_F(Update, JournalPrioritiesOnlyWhenStdoutIsTheJournal) {
    release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-1.0.pkg", "TARQ-OS-doc-1.0.pkg"});
    index();
    std::string bytes = contentOf("TARQ-OS-doc-1.0.pkg");
    bytes[0] = 'X';
    dir.write("site/TARQ-OS-doc-1.0.pkg", bytes);
    fs::create_directories(dir.path() / "var");
    const std::string lockPath = (dir.path() / "var" / "lib.state.lock").string();
    const mv::Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const std::string conf = dir.write(
        "update.conf", "source " + site.string() + "\nkeyring " + keyring + "\nindex " + indexName +
                           "\ncache " + (dir.path() / "cache").string() + "\nlock-wait 0\n" +
                           destination("tool") + destination("lib") + destination("doc"));
    const std::string command = std::string(MV_INSTALL_BINARY) + " update -c " + conf;
    struct Case {
        const char* what;
        std::string journal;  // how JOURNAL_STREAM is set
        std::string prefix[3];
    };
    const Case cases[] = {
        {"stdout is the journal",
         "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)",
         {"<4>", "<6>", "<3>"}},
        {"another stream", "JOURNAL_STREAM=1:1", {"", "", ""}},
        {"no journal", "unset JOURNAL_STREAM", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path() / "opt");
        fs::create_directories(dir.path() / "opt");
        fs::remove(dir.path() / "var" / "tool.state");
        const Outcome ran = fixture::runProgram(
            "/bin/sh", {"-c", c.journal + "; export JOURNAL_STREAM; exec " + command});
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_TRUE(ran.out.starts_with(c.prefix[0] + "refused\t" + opt(dir, "lib") + "\tbusy\t"))
            << ran.out;
        EXPECT_NE(ran.out.find("\n" + c.prefix[1] + "installed\t" + opt(dir, "tool") + "\tok\t"),
                  std::string::npos)
            << ran.out;
        EXPECT_NE(ran.out.find("\n" + c.prefix[2] + "refused\t" + opt(dir, "doc") + "\ttampered\t"),
                  std::string::npos)
            << ran.out;
    }
}

}  // namespace
