// manifest-sign index: the release index lists only what the series signed,
// as it is, and takes a volg the ledger gives it once; re-signing it signs
// the same file under the same volg; nothing that is not an index is
// overwritten.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/keyed_test.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;
using fixture::runSigner;
using fixture::runVerifier;
using fixture::slurp;

const std::string indexName = "TARQ-OS-index.pkg";

class SignIndex : public fixture::KeyedTest {
protected:
    void SetUp() override {
        KeyedTest::SetUp();
        out = (dir.path() / "dist").string();
        fs::create_directories(out);
    }
    Outcome release(const std::vector<std::string>& names, const std::string& volg = "next") {
        std::vector<std::string> args = {"sign",         "-s",   key,         "--volg", volg,
                                         "--geldig-tot", "+30d", "--out-dir", out,      "-q"};
        for (const auto& name : names) {
            args.insert(args.end(), {"--package", dir.write("dist/" + name, "content " + name)});
        }
        return runSigner(args);
    }
    Outcome index(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"index", "-s",     key,       "--out-dir",
                                         out,     "--naam", indexName, "-q"};
        args.insert(args.end(), more.begin(), more.end());
        return runSigner(args);
    }
    // The index's volg as the verifier reads it.
    std::string indexVolg() {
        const Outcome verified = runVerifier({publicKey, out + "/" + indexName + ".envelope"});
        const auto at = verified.out.find("volg=");
        return at == std::string::npos
                   ? "refused"
                   : verified.out.substr(at + 5, verified.out.find('\n', at) - at - 5);
    }
    static void expectRefused(const Outcome& outcome, const std::string& message) {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    std::string out;
};

TEST_F(SignIndex, TakesTheNextVolgOnceAndKeepsItForTheSameList) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"}).status, 0);
    ASSERT_EQ(index().status, 0);
    EXPECT_EQ(indexVolg(), "2");
    const std::string first = slurp(out + "/" + indexName);
    // Again, nothing changed: the same file under the same volg.
    const Outcome again = index();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(out + "/" + indexName), first);
    EXPECT_EQ(indexVolg(), "2");
    // --resign: the file as it is, one more day.
    const Outcome resigned = index({"--resign", "--geldig-tot", "+2d"});
    ASSERT_EQ(resigned.status, 0) << resigned.err;
    EXPECT_EQ(indexVolg(), "2");
    // A new release, a new list: the next volg after it.
    ASSERT_EQ(release({"TARQ-OS-tool-1.1.pkg"}).status, 0);
    ASSERT_EQ(index().status, 0);
    EXPECT_EQ(indexVolg(), "4");
    EXPECT_NE(slurp(out + "/" + indexName).find("TARQ-OS-tool-1.1.pkg "), std::string::npos);
    // A package withdrawn: the list of volg 2 comes back, as a new index
    // under a new volg, not under 2 (which consumers that took 4 refuse).
    fs::remove(out + "/TARQ-OS-tool-1.1.pkg.envelope");
    ASSERT_EQ(index().status, 0);
    EXPECT_EQ(slurp(out + "/" + indexName), first);
    EXPECT_EQ(indexVolg(), "5");
    expectRefused(index({"--resign", "--volg", "2"}), "was signed before under volg 5, not 2");
    // An explicit volg below a listed one is refused.
    ASSERT_EQ(release({"TARQ-OS-tool-1.2.pkg"}).status, 0);
    expectRefused(index({"--volg", "4"}),
                  "the index lists TARQ-OS-tool-1.2.pkg under volg 6, above its own volg 4");
}

TEST_F(SignIndex, ListsOnlyWhatTheSeriesSignedAsItIs) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg"}).status, 0);
    const std::string envelope = out + "/TARQ-OS-tool-1.0.pkg.envelope";
    const std::string genuine = slurp(envelope);
    // An envelope of another key; one for another package; one the ledger
    // does not record (signed with the same key under another ledger).
    const std::string other = (dir.path() / "other.sec").string();
    ASSERT_EQ(runSigner({"keygen", "-s", other, "--unencrypted"}).status, 0);
    ASSERT_EQ(runSigner({"sign", "-s", other, "--volg", "1", "--geldig-tot", "+30d", "-o", envelope,
                         "--package", out + "/TARQ-OS-tool-1.0.pkg"})
                  .status,
              0);
    expectRefused(index(), "is not verified by any key of the series");
    fs::copy_file(out + "/TARQ-OS-tool-1.0.pkg", out + "/TARQ-OS-x.pkg");
    dir.write("dist/TARQ-OS-tool-1.0.pkg.envelope", genuine);
    dir.write("dist/TARQ-OS-x.pkg.envelope", genuine);
    expectRefused(index(), "is for 'TARQ-OS-tool-1.0.pkg', not for 'TARQ-OS-x.pkg'");
    fs::remove(out + "/TARQ-OS-x.pkg.envelope");
    ASSERT_EQ(runSigner({"sign", "-s", key, "--ledger", (dir.path() / "elsewhere").string(),
                         "--new-series", "--volg", "9", "--geldig-tot", "+30d", "-o", envelope,
                         "--package", out + "/TARQ-OS-tool-1.0.pkg"})
                  .status,
              0);
    expectRefused(index(), "does not record TARQ-OS-tool-1.0.pkg sha256 ");
    EXPECT_FALSE(fs::exists(out + "/" + indexName));
    dir.write("dist/TARQ-OS-tool-1.0.pkg.envelope", genuine);
    EXPECT_EQ(index().status, 0);
    // An expired envelope: consumers refuse it, so the index does not list it.
    ASSERT_EQ(runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "2001-01-01",
                         "--allow-expired", "--out-dir", out, "-q", "--package",
                         dir.write("dist/TARQ-OS-old.pkg", "old")})
                  .status,
              0);
    expectRefused(index(), "TARQ-OS-old.pkg.envelope' expired at 2001-01-01T00:00:00Z");
}

// Every manifest built from a package gives its size (grootte); the index
// lists it and its own envelope gives the index's. Judged by Python's json,
// base64 and os.path.getsize, not by our reader.
TEST_F(SignIndex, ListsEachPackagesSizeAsItsEnvelopeGivesIt) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"}).status, 0);
    // An empty package: a size of 0 is a size.
    ASSERT_EQ(runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "+30d", "--out-dir",
                         out, "-q", "--package", dir.write("dist/TARQ-OS-empty.pkg", "")})
                  .status,
              0);
    ASSERT_EQ(index().status, 0);
    const Outcome python = fixture::runProgram(
        "/usr/bin/python3",
        {"-c",
         "import base64, json, os, sys\n"
         "d = sys.argv[1]\n"
         "def payload(name):\n"
         "    segment = open(os.path.join(d, name + '.envelope')).read().split('.')[0]\n"
         "    return json.loads(base64.urlsafe_b64decode(segment + '=' * (-len(segment) % 4)))\n"
         "lines = open(os.path.join(d, 'TARQ-OS-index.pkg'), 'rb').read().split(b'\\n')\n"
         "assert lines[0] == b'manifest-sign-index 2', lines\n"
         "for line in lines[1:-1]:\n"
         "    naam, sha, volg, grootte = line.decode().split(' ')\n"
         "    size = os.path.getsize(os.path.join(d, naam))\n"
         "    assert int(grootte) == size and payload(naam)['grootte'] == size, line\n"
         "assert len(lines) == 5, lines\n"
         "own = payload('TARQ-OS-index.pkg')\n"
         "assert own['grootte'] == os.path.getsize(os.path.join(d, 'TARQ-OS-index.pkg')), own\n"
         "print('ok')\n",
         out});
    EXPECT_EQ(python.out, "ok\n") << python.err;
    // The verifier's summary does not change for the new key.
    const Outcome verified = runVerifier({publicKey, out + "/TARQ-OS-empty.pkg.envelope"});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out.find("grootte"), std::string::npos) << verified.out;
}

// An envelope signed without grootte (here from --naam and --sha256, as
// envelopes were signed before the signer wrote it): the index takes the
// size from the package beside it, and only when its SHA-256 is the
// envelope's.
TEST_F(SignIndex, AnEnvelopeWithoutASizeTakesItFromItsPackage) {
    const std::string naam = "TARQ-OS-old-1.0.pkg";
    const std::string package = dir.write("dist/" + naam, std::string(5000, 'o'));
    const std::string envelope = out + "/" + naam + ".envelope";
    const Outcome sha = fixture::runProgram("/usr/bin/sha256sum", {package});
    ASSERT_EQ(runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "+30d", "-o",
                         envelope, "--naam", naam, "--sha256", sha.out.substr(0, 64)})
                  .status,
              0);
    ASSERT_EQ(index().status, 0);
    EXPECT_EQ(slurp(out + "/" + indexName),
              "manifest-sign-index 2\n" + naam + " " + sha.out.substr(0, 64) + " 1 5000\n");
    dir.write("dist/" + naam, std::string(5000, 'x'));
    expectRefused(index(),
                  "gives no grootte (the package's size), and '" + package + "' has SHA-256 ");
    fs::remove(package);
    expectRefused(index(), "gives no grootte (the package's size), and there is no '" + package +
                               "': sign the package again with this manifest-sign");
}

TEST_F(SignIndex, NeverOverwritesWhatIsNotAnIndex) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg"}).status, 0);
    dir.write("dist/" + indexName, "precious\n");
    expectRefused(index(), "exists and is not a release index; it is never replaced");
    EXPECT_EQ(slurp(out + "/" + indexName), "precious\n");
    fs::remove(out + "/" + indexName);
    expectRefused(index({"--resign"}), "there is no index");
    const Outcome badNaam = runSigner({"index", "-s", key, "--out-dir", out, "--naam", "index"});
    EXPECT_EQ(badNaam.status, 1) << badNaam.err;
    EXPECT_NE(badNaam.err.find("'index'"), std::string::npos) << badNaam.err;
}

// Killed between the ledger, the index and its envelope: what is left is
// the old pair or a pair that does not fit (which consumers refuse), and a
// second run makes the new index under the volg the first one recorded.
TEST_F(SignIndex, ASecondRunMendsAnIndexWrittenHalfWay) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg"}).status, 0);
    ASSERT_EQ(index().status, 0);                            // volg 2
    ASSERT_EQ(release({"TARQ-OS-tool-1.1.pkg"}).status, 0);  // volg 3
    const std::string indexPath = out + "/" + indexName;
    const std::string oldIndex = slurp(indexPath);
    const std::string oldEnvelope = slurp(indexPath + ".envelope");
    // The supplement's rename comes first (by-hash/SHA256), then the
    // index's, then its envelope's.
    for (const char* at :
         {"fsync:1:after", "renameat:1:before", "renameat:1:after", "renameat:2:before",
          "renameat:2:after", "renameat:3:before", "renameat:3:after"}) {
        SCOPED_TRACE(at);
        fixture::RunOptions killed;
        killed.prefix =
            fixture::shimmed({std::string("MV_SHIM_AT=") + at + ":" + std::to_string(SIGKILL)});
        const Outcome crashed =
            runSigner({"index", "-s", key, "--out-dir", out, "--naam", indexName, "-q"}, killed);
        EXPECT_EQ(crashed.status, 128 + SIGKILL) << crashed.err;
        const Outcome mended = index();
        ASSERT_EQ(mended.status, 0) << mended.err;
        EXPECT_EQ(indexVolg(), "4");
        EXPECT_NE(slurp(indexPath).find("TARQ-OS-tool-1.1.pkg "), std::string::npos);
        const Outcome verified = runVerifier({publicKey, indexPath + ".envelope"});
        EXPECT_NE(verified.out.find("sha256=" + fixture::sha256Hex(slurp(indexPath))),
                  std::string::npos)
            << verified.out;
        // Back to the index of volg 2 for the next step.
        dir.write("dist/" + indexName, oldIndex);
        dir.write("dist/" + indexName + ".envelope", oldEnvelope);
        fs::remove_all(out + "/by-hash");  // the supplement is written again
    }
}

// What a consumer of the directory finds, judged by Python's hashlib and
// json: every file under by-hash/SHA256 is named by its SHA-256; the index's
// envelope names the supplement there with its size (and, with --by-hash,
// says "indeling": "by-hash"); each supplement line is a listed release
// whose words are the SHA-256 of NAME.envelope and KEY:SHA-256 of each
// NAME.KEY.envelope in the directory, every one of which, with --by-hash,
// stands under by-hash too, as do the index and each package. Prints "ok",
// "none" when the envelope names no supplement, or what is wrong.
const char* const supplementOracle =
    "import base64, hashlib, json, os, sys\n"
    "d, by_hash = sys.argv[1], sys.argv[2] == 'by-hash'\n"
    "h = os.path.join(d, 'by-hash', 'SHA256')\n"
    "def sha(path): return hashlib.sha256(open(path, 'rb').read()).hexdigest()\n"
    "def payload(name):\n"
    "    segment = open(os.path.join(d, name)).read().split('.')[0]\n"
    "    return json.loads(base64.urlsafe_b64decode(segment + '=' * (-len(segment) % 4)))\n"
    "for name in (os.listdir(h) if os.path.isdir(h) else []):\n"
    "    assert name.startswith('.') or sha(os.path.join(h, name)) == name, name\n"
    "own = payload('TARQ-OS-index.pkg.envelope')\n"
    "if 'bijlage' not in own:\n"
    "    assert 'indeling' not in own and 'bijlage_grootte' not in own, own\n"
    "    print('none'); sys.exit(0)\n"
    "supplement = os.path.join(h, own['bijlage'])\n"
    "assert os.path.getsize(supplement) == own['bijlage_grootte'], own\n"
    "assert own.get('indeling') == ('by-hash' if by_hash else None), own\n"
    "lines = open(supplement, 'rb').read().decode().split('\\n')\n"
    "assert lines[0] == 'manifest-sign-supplement 1' and lines[-1] == '', lines\n"
    "index = os.path.join(h, own['sha256']) if by_hash else os.path.join(d, 'TARQ-OS-index.pkg')\n"
    "assert sha(index) == own['sha256'], index\n"
    "index = open(index).read().split('\\n')[1:-1]\n"
    "listed = {line.split(' ')[0]: line.split(' ')[1] for line in index}\n"
    "named = []\n"
    "for line in lines[1:-1]:\n"
    "    words = line.split(' ')\n"
    "    naam = words[0]\n"
    "    assert naam in listed, line\n"
    "    assert words[1] == sha(os.path.join(d, naam + '.envelope')), line\n"
    "    keys = [w.split(':') for w in words[2:]]\n"
    "    for key, digest in keys:\n"
    "        assert digest == sha(os.path.join(d, naam + '.' + key + '.envelope')), line\n"
    "    others = sorted(n for n in os.listdir(d) if n.startswith(naam + '.') and\n"
    "                    n.endswith('.envelope') and n != naam + '.envelope')\n"
    "    assert sorted(naam + '.' + k + '.envelope' for k, _ in keys) == others, line\n"
    "    named += [words[1]] + [digest for _, digest in keys] + [listed[naam]]\n"
    "assert sorted(lines[1:-1]) == lines[1:-1], lines\n"
    "assert [line.split(' ')[0] for line in lines[1:-1]] == sorted(listed), lines\n"
    "if by_hash:\n"
    "    named.append(own['sha256'])\n"
    "    for digest in named: assert os.path.isfile(os.path.join(h, digest)), digest\n"
    "print('ok')\n";

// The index's supplement and the by-hash layout, as a consumer reads them
// (supplementOracle): with --by-hash, without it (the supplement alone),
// and with --no-supplement (today's form: nothing under by-hash, nothing
// more in the envelope's payload). A release signed by a second key too,
// whose envelope the supplement names; --resign names the same.
TEST_F(SignIndex, TheSupplementNamesEachEnvelopeByItsDigest) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"}).status, 0);
    const fixture::Signer other(42);
    fixture::ManifestFields fields;
    fields.naam = "TARQ-OS-lib-3.0.pkg";
    fields.sha256 = fixture::sha256Hex("content TARQ-OS-lib-3.0.pkg");
    fields.volg = 1;
    fields.geldig_tot = 4102444800;
    dir.write("dist/TARQ-OS-lib-3.0.pkg." + other.publicKeyText() + ".envelope",
              other.envelope(fixture::manifestJson(fields)));
    const auto judged = [&](const char* layout) {
        const Outcome python =
            fixture::runProgram("/usr/bin/python3", {"-c", supplementOracle, out, layout});
        return python.out + python.err;
    };
    ASSERT_EQ(index({"--no-supplement"}).status, 0);
    EXPECT_EQ(judged(""), "none\n");
    EXPECT_FALSE(fs::exists(out + "/by-hash"));
    ASSERT_EQ(index().status, 0);
    EXPECT_EQ(judged(""), "ok\n");
    const auto held = [&] {
        return std::distance(fs::directory_iterator(out + "/by-hash/SHA256"),
                             fs::directory_iterator());
    };
    EXPECT_EQ(held(), 1);  // the supplement alone
    ASSERT_EQ(index({"--by-hash"}).status, 0);
    EXPECT_EQ(judged("by-hash"), "ok\n");
    const auto files = held();
    ASSERT_EQ(index({"--by-hash", "--resign"}).status, 0);
    EXPECT_EQ(judged("by-hash"), "ok\n");
    EXPECT_EQ(held(), files);
    const Outcome both = index({"--by-hash", "--no-supplement"});
    EXPECT_EQ(both.status, 2) << both.err;
}

// A publish is safe when every by-hash file the index's envelope names
// stands before it: killed before and after each rename of an index
// --by-hash (the new package's copy, the batch of its envelope, the index
// and the supplement, then the index, then its envelope), the directory's
// envelope never names a missing file (supplementOracle), and a second run
// finishes the index.
TEST_F(SignIndex, KilledAtEveryRenameTheEnvelopeNamesOnlyFilesThatStand) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"}).status, 0);
    ASSERT_EQ(index({"--by-hash"}).status, 0);
    ASSERT_EQ(release({"TARQ-OS-tool-1.1.pkg"}).status, 0);
    const fs::path saved = dir.path() / "saved";
    fs::copy(out, saved, fs::copy_options::recursive);
    bool finished = false;
    for (int rename = 1; !finished; ++rename) {
        ASSERT_LE(rename, 8);
        for (const char* when : {"before", "after"}) {
            const std::string at = "renameat:" + std::to_string(rename) + ":" + when;
            SCOPED_TRACE(at);
            fs::remove_all(out);
            fs::copy(saved, out, fs::copy_options::recursive);
            fixture::RunOptions killed;
            killed.prefix = fixture::shimmed({"MV_SHIM_AT=" + at + ":" + std::to_string(SIGKILL)});
            const Outcome crashed = runSigner(
                {"index", "-s", key, "--out-dir", out, "--naam", indexName, "-q", "--by-hash"},
                killed);
            if (crashed.status == 0) {  // no such rename: the run finished
                finished = true;
                break;
            }
            EXPECT_EQ(crashed.status, 128 + SIGKILL) << crashed.err;
            const Outcome python =
                fixture::runProgram("/usr/bin/python3", {"-c", supplementOracle, out, "by-hash"});
            EXPECT_EQ(python.out, "ok\n") << python.err;
            const Outcome mended = index({"--by-hash"});
            ASSERT_EQ(mended.status, 0) << mended.err;
            EXPECT_EQ(
                fixture::runProgram("/usr/bin/python3", {"-c", supplementOracle, out, "by-hash"})
                    .out,
                "ok\n");
        }
    }
}

// The one-word slip: --naam given a package's name. With envelopes kept
// apart from the packages, the index would replace that package's envelope
// with a signed index under a new, higher volg, and consumers would install
// the index as the package; beside the package, the file is no index. Both
// are refused before anything is signed, and so is an envelope the series
// never signed as an index. An index lost from the directory is mended by
// putting its last file back.
TEST_F(SignIndex, NaamIsTheIndexsOwnNeverAPackages) {
    const std::string packages = (dir.path() / "packages").string();
    fs::create_directories(packages);
    const std::string naam = "TARQ-OS-tool-1.0.pkg";
    const std::string package = dir.write("packages/" + naam, "tool");
    ASSERT_EQ(runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "+30d", "--out-dir",
                         out, "-q", "--package", package})
                  .status,
              0);
    const std::string ledger = slurp(key + ".ledger");
    const std::string envelope = slurp(out + "/" + naam + ".envelope");
    const std::string rule =
        "--naam names the index's own file (e.g. TARQ-OS-index.pkg), never a package's";
    const auto slip = [&](const std::string& directory) {
        return runSigner({"index", "-s", key, "--out-dir", directory, "--naam", naam, "-q"});
    };
    expectRefused(slip(out), "the series signed '" + naam +
                                 "' before (volg 1, ledger line 3), and '" + out + "/" + naam +
                                 "' is not an index it signed under that name");
    expectRefused(slip(out), rule);
    EXPECT_EQ(slurp(out + "/" + naam + ".envelope"), envelope);
    EXPECT_FALSE(fs::exists(out + "/" + naam));
    // The single-directory layout: the package itself stands there.
    expectRefused(slip(packages), rule);
    EXPECT_EQ(slurp(package), "tool");
    EXPECT_EQ(slurp(key + ".ledger"), ledger) << "nothing signed";

    // An envelope under the index's name that the series never signed.
    dir.write("dist/" + indexName + ".envelope", envelope);
    expectRefused(index(), "'" + out + "/" + indexName +
                               ".envelope' is an envelope this series never signed as an index "
                               "under that name; it is not replaced");
    fs::remove(out + "/" + indexName + ".envelope");
    ASSERT_EQ(index().status, 0);

    // The index lost from the directory, then put back.
    const std::string kept = slurp(out + "/" + indexName);
    fs::remove(out + "/" + indexName);
    expectRefused(index(),
                  "if it is the series' index and the directory lost it, put its last "
                  "index file back into the directory first");
    dir.write("dist/" + indexName, kept);
    EXPECT_EQ(index().status, 0);
}

// --resign signs the index as it is only while the directory holds what it
// lists: a new envelope, one gone, one signed again otherwise, each refused
// naming it, so the stale list never reaches the consumers.
TEST_F(SignIndex, ResignRefusesWhenTheDirectoryChanged) {
    ASSERT_EQ(release({"TARQ-OS-tool-1.0.pkg", "TARQ-OS-lib-3.0.pkg"}).status, 0);
    ASSERT_EQ(index().status, 0);
    const std::string indexed = slurp(out + "/" + indexName + ".envelope");
    const std::string again =
        "; make the index again without --resign, from the directory as it "
        "is now";
    ASSERT_EQ(release({"TARQ-OS-tool-1.1.pkg"}).status, 0);
    expectRefused(index({"--resign"}),
                  "'" + out + "/TARQ-OS-tool-1.1.pkg.envelope' is not listed in the index '" + out +
                      "/" + indexName + "'" + again);
    fs::remove(out + "/TARQ-OS-tool-1.1.pkg.envelope");
    const std::string lib = slurp(out + "/TARQ-OS-lib-3.0.pkg.envelope");
    fs::remove(out + "/TARQ-OS-lib-3.0.pkg.envelope");
    expectRefused(index({"--resign"}),
                  "lists 'TARQ-OS-lib-3.0.pkg', whose envelope is no longer "
                  "in '" +
                      out + "'" + again);
    dir.write("dist/TARQ-OS-lib-3.0.pkg.envelope", lib);
    ASSERT_EQ(
        runSigner({"sign", "-s", key, "--volg", "next", "--geldig-tot", "+30d", "--out-dir", out,
                   "-q", "--package", dir.write("dist/TARQ-OS-lib-3.0.pkg", "lib, rebuilt")})
            .status,
        0);
    expectRefused(index({"--resign"}), "lists 'TARQ-OS-lib-3.0.pkg' with sha256 " +
                                           fixture::sha256Hex("content TARQ-OS-lib-3.0.pkg") +
                                           " under volg 1, and its envelope now says sha256 " +
                                           fixture::sha256Hex("lib, rebuilt") + " under volg 4" +
                                           again);
    EXPECT_EQ(slurp(out + "/" + indexName + ".envelope"), indexed) << "nothing re-signed";
    // Made again, the new list is indexed under a new volg.
    ASSERT_EQ(index().status, 0);
    EXPECT_EQ(indexVolg(), "5");
}

}  // namespace
