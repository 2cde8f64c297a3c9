// manifest-install mirror over a real tree: every package against its
// envelope, strays on either side, and the machine-readable report.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "install_fixture.hpp"

namespace installtest {
namespace {

class Mirror : public InstallTest {
protected:
    // A package `naam` with `content` in the mirror, and (unless naam is
    // empty) an envelope signed by `by` naming `signedNaam`.
    void add(const std::string& name, const std::string& content, const std::string& signedNaam,
             std::int64_t geldigTot = farFuture) {
        const std::string package = dir.write("mirror/" + name, content);
        if (signedNaam.empty()) return;
        fixture::ManifestFields fields;
        fields.naam = signedNaam;
        fields.sha256 = sha256sumOf(package);
        fields.volg = 7;
        fields.geldig_tot = geldigTot;
        dir.write("mirror/" + name + ".envelope", oldKey.envelope(fixture::manifestJson(fields)));
    }
    Outcome check(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"mirror", "-k", keyring};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir.path() / "mirror").string());
        return fixture::runProgram(MV_INSTALL_BINARY, args);
    }
    // The report: name -> status, and the total line's fields.
    static std::map<std::string, std::string> statuses(const std::string& out, std::string* total) {
        std::map<std::string, std::string> found;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const auto tab = line.find('\t');
            const auto second = line.find('\t', tab + 1);
            if (line.starts_with("total\t")) {
                *total = line;
                continue;
            }
            EXPECT_NE(second, std::string::npos) << line;
            found[line.substr(tab + 1, second - tab - 1)] = line.substr(0, tab);
        }
        return found;
    }
};

TEST_F(Mirror, ReportsEveryPackageAndPassesOnlyWhenAllPass) {
    fs::create_directories(dir.path() / "mirror");
    for (const std::string name : {"TARQ-OS-a-1.0.pkg", "TARQ-OS-b-1.0.pkg", "TARQ-OS-c-1.0.pkg"}) {
        add(name, "content of " + name, name);
    }
    std::string total;
    const Outcome clean = check();
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(statuses(clean.out, &total).size(), 3u);
    EXPECT_EQ(total, "total\t3\t3\t0");
    EXPECT_NE(clean.out.find("ok\tTARQ-OS-a-1.0.pkg\tvolg 7, signed by 'release key 2026', "
                             "valid until 2100-01-01T00:00:00Z\n"),
              std::string::npos)
        << clean.out;

    add("TARQ-OS-tampered-1.0.pkg", "signed content", "TARQ-OS-tampered-1.0.pkg");
    dir.write("mirror/TARQ-OS-tampered-1.0.pkg", "tampered content");
    add("TARQ-OS-renamed-1.0.pkg", "renamed", "TARQ-OS-original-1.0.pkg");
    add("TARQ-OS-expired-1.0.pkg", "expired", "TARQ-OS-expired-1.0.pkg", longAgo);
    add("TARQ-OS-lonely-1.0.pkg", "no envelope", "");
    add("TARQ-OS-gone-1.0.pkg", "soon removed", "TARQ-OS-gone-1.0.pkg");
    fs::remove(dir.path() / "mirror" / "TARQ-OS-gone-1.0.pkg");
    dir.write("mirror/.TARQ-OS-partial-1.0.pkg", "being written");

    const Outcome broken = check();
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "manifest-install: mirror '" + (dir.path() / "mirror").string() +
                              "': 5 of 8 failed\n");
    const auto found = statuses(broken.out, &total);
    const std::map<std::string, std::string> expected = {
        {"TARQ-OS-a-1.0.pkg", "ok"},
        {"TARQ-OS-b-1.0.pkg", "ok"},
        {"TARQ-OS-c-1.0.pkg", "ok"},
        {"TARQ-OS-tampered-1.0.pkg", "refused"},
        {"TARQ-OS-renamed-1.0.pkg", "refused"},
        {"TARQ-OS-expired-1.0.pkg", "refused"},
        {"TARQ-OS-lonely-1.0.pkg", "missing-envelope"},
        {"TARQ-OS-gone-1.0.pkg", "orphan-envelope"},
    };
    EXPECT_EQ(found, expected) << broken.out;
    EXPECT_EQ(total, "total\t8\t3\t5");
    for (const std::string& reason :
         {"has SHA-256 " + sha256sumOf((dir.path() / "mirror/TARQ-OS-tampered-1.0.pkg").string()),
          std::string("is for 'TARQ-OS-original-1.0.pkg', not for the package "
                      "'TARQ-OS-renamed-1.0.pkg'"),
          std::string("expired at 2001-09-09T01:46:40Z")}) {
        EXPECT_NE(broken.out.find(reason), std::string::npos) << reason << "\n" << broken.out;
    }
}

// Packages larger than the 1 MiB read buffer and of no multiple of it,
// signed with the sha256 sha256sum gives: each passes, also with every
// second long read cut short in the middle (the shim), as the hashing
// threads read them side by side.
TEST_F(Mirror, HashesPackagesEndingInAShortReadAsSha256sumDoes) {
    fs::create_directories(dir.path() / "mirror");
    for (const std::size_t size : {(3u << 19) + 7, (1u << 20) + 1, (3u << 20) - 1}) {
        const std::string name = "TARQ-OS-odd" + std::to_string(size) + "-1.0.pkg";
        add(name, fixture::seededBytes(size, 13), name);
    }
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "reads cut short" : "as the kernel reads");
        fixture::RunOptions options;
        if (split) options.prefix = shimmed({"MV_SHIM_SPLIT_READS=65536"});
        const Outcome checked = fixture::runProgram(
            MV_INSTALL_BINARY, {"mirror", "-k", keyring, (dir.path() / "mirror").string()},
            options);
        EXPECT_EQ(checked.status, 0) << checked.err << checked.out;
        EXPECT_TRUE(checked.out.ends_with("total\t3\t3\t0\n")) << checked.out;
    }
}

// The layout the signer writes: packages in one directory, envelopes made
// by `manifest-sign sign --out-dir` in another.
TEST_F(Mirror, ChecksWhatTheSignerWroteWithItsEnvelopesApart) {
    const std::string secret = (dir.path() / "release.sec").string();
    const Outcome made = fixture::runSigner({"keygen", "-s", secret, "--unencrypted"});
    ASSERT_EQ(made.status, 0) << made.err;
    dir.write("keyring", made.out.substr(0, 43) + " signer's key\n");
    fs::create_directories(dir.path() / "mirror");
    fs::create_directories(dir.path() / "envelopes");
    std::vector<std::string> args = {"sign",
                                     "-s",
                                     secret,
                                     "--volg",
                                     "3",
                                     "--geldig-tot",
                                     std::to_string(farFuture),
                                     "--out-dir",
                                     (dir.path() / "envelopes").string()};
    for (int i = 0; i < 20; ++i) {
        const std::string name = "TARQ-OS-part" + std::to_string(i) + "-1.0.pkg";
        args.insert(args.end(),
                    {"--package", dir.write("mirror/" + name, std::string(1000 * i, 'p'))});
    }
    const Outcome signedAll = fixture::runSigner(args);
    ASSERT_EQ(signedAll.status, 0) << signedAll.err;
    const Outcome checked = check({"--envelopes", (dir.path() / "envelopes").string()});
    EXPECT_EQ(checked.status, 0) << checked.err << checked.out;
    EXPECT_TRUE(checked.out.ends_with("total\t20\t20\t0\n")) << checked.out;
}

// Whatever stands under a package's or an envelope's name is reported, not
// only regular files: a FIFO, a directory, a device, a link to one or a
// dangling link is refused when opened, so the check cannot pass over a
// broken mirror and exit 0.
TEST_F(Mirror, ReportsEveryEntryNamedLikeAPackage) {
    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror);
    const std::string m = mirror.string() + "/";
    add("TARQ-OS-good-1.0.pkg", "good", "TARQ-OS-good-1.0.pkg");
    // Each signed for a package that is then put aside for what is planted.
    const auto plant = [&](const std::string& name, const std::function<void()>& how) {
        add(name, "content", name);
        fs::remove(mirror / name);
        how();
    };
    plant("TARQ-OS-fifo-1.0.pkg", [&] { ::mkfifo((m + "TARQ-OS-fifo-1.0.pkg").c_str(), 0600); });
    plant("TARQ-OS-dir-1.0.pkg", [&] { fs::create_directory(mirror / "TARQ-OS-dir-1.0.pkg"); });
    plant("TARQ-OS-gone-1.0.pkg",
          [&] { fs::create_symlink("nowhere", mirror / "TARQ-OS-gone-1.0.pkg"); });
    plant("TARQ-OS-null-1.0.pkg",
          [&] { fs::create_symlink("/dev/null", mirror / "TARQ-OS-null-1.0.pkg"); });
    const bool root = ::geteuid() == 0;
    if (root) {
        plant("TARQ-OS-dev-1.0.pkg",
              [&] { ::mknod((m + "TARQ-OS-dev-1.0.pkg").c_str(), S_IFCHR | 0600, makedev(1, 3)); });
    }
    add("TARQ-OS-pipedenv-1.0.pkg", "content", "");
    ::mkfifo((m + "TARQ-OS-pipedenv-1.0.pkg.envelope").c_str(), 0600);
    ::mkfifo((m + "TARQ-OS-alone-1.0.pkg").c_str(), 0600);

    const Outcome checked = check();
    EXPECT_EQ(checked.status, 1) << checked.err;
    std::string total;
    const auto found = statuses(checked.out, &total);
    std::map<std::string, std::string> expected = {
        {"TARQ-OS-alone-1.0.pkg", "missing-envelope"},
        {"TARQ-OS-dir-1.0.pkg", "refused"},
        {"TARQ-OS-fifo-1.0.pkg", "refused"},
        {"TARQ-OS-gone-1.0.pkg", "refused"},
        {"TARQ-OS-good-1.0.pkg", "ok"},
        {"TARQ-OS-null-1.0.pkg", "refused"},
        {"TARQ-OS-pipedenv-1.0.pkg", "refused"},
    };
    if (root) expected["TARQ-OS-dev-1.0.pkg"] = "refused";
    EXPECT_EQ(found, expected) << checked.out;
    EXPECT_EQ(total, "total\t" + std::to_string(expected.size()) + "\t1\t" +
                         std::to_string(expected.size() - 1));
    for (const std::string& reason : std::vector<std::string>{
             "package '" + m + "TARQ-OS-fifo-1.0.pkg' is a FIFO",
             "package '" + m + "TARQ-OS-dir-1.0.pkg' is a directory",
             "cannot open package '" + m + "TARQ-OS-gone-1.0.pkg': No such file or directory",
             "package '" + m + "TARQ-OS-null-1.0.pkg' is a symbolic link that does not stay inside",
             "envelope '" + m + "TARQ-OS-pipedenv-1.0.pkg.envelope' is a FIFO"}) {
        EXPECT_NE(checked.out.find(reason), std::string::npos) << reason << "\n" << checked.out;
    }
    if (root) {
        EXPECT_NE(checked.out.find("'" + m + "TARQ-OS-dev-1.0.pkg' is a character device"),
                  std::string::npos)
            << checked.out;
    }
}

// A release's envelopes by several keys make one entry: ok when they admit
// it (naming every key that counts), refused when they disagree; a key's
// envelope without its package is an orphan like any other.
TEST_F(Mirror, AReleaseWithAnEnvelopePerKeyIsOneEntry) {
    fs::create_directories(dir.path() / "mirror");
    dir.write("keyring", oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() + " new\n");
    const auto byNew = [&](const std::string& name, std::int64_t volg) {
        fixture::ManifestFields fields;
        fields.naam = name;
        fields.sha256 = sha256sumOf((dir.path() / "mirror" / name).string());
        fields.volg = volg;
        fields.geldig_tot = farFuture;
        dir.write("mirror/" + name + "." + newKey.publicKeyText() + ".envelope",
                  newKey.envelope(fixture::manifestJson(fields)));
    };
    add("TARQ-OS-a-1.0.pkg", "a", "TARQ-OS-a-1.0.pkg");
    byNew("TARQ-OS-a-1.0.pkg", 7);
    add("TARQ-OS-b-1.0.pkg", "b", "TARQ-OS-b-1.0.pkg");
    byNew("TARQ-OS-b-1.0.pkg", 8);
    add("TARQ-OS-c-1.0.pkg", "c", "TARQ-OS-c-1.0.pkg");
    byNew("TARQ-OS-c-1.0.pkg", 7);
    fs::remove(dir.path() / "mirror" / "TARQ-OS-c-1.0.pkg");
    fs::remove(dir.path() / "mirror" / "TARQ-OS-c-1.0.pkg.envelope");
    const Outcome report = check();
    EXPECT_EQ(report.status, 1);
    std::istringstream lines(report.out);
    std::string a, b, c, total;
    std::getline(lines, a);
    std::getline(lines, b);
    std::getline(lines, c);
    std::getline(lines, total);
    EXPECT_TRUE(
        a.starts_with("ok\tTARQ-OS-a-1.0.pkg\tvolg 7, signed by 'old' and 'new', valid until"))
        << a;
    EXPECT_TRUE(b.starts_with("refused\tTARQ-OS-b-1.0.pkg\tenvelope '")) << b;
    EXPECT_NE(b.find("under volg 8, but envelope '"), std::string::npos) << b;
    EXPECT_EQ(c, "orphan-envelope\tTARQ-OS-c-1.0.pkg\tno package 'TARQ-OS-c-1.0.pkg' in '" +
                     (dir.path() / "mirror").string() + "' for the envelope 'TARQ-OS-c-1.0.pkg." +
                     newKey.publicKeyText() + ".envelope'");
    EXPECT_EQ(total, "total\t3\t1\t2");
}

}  // namespace
}  // namespace installtest
