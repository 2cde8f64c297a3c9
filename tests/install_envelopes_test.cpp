// A release with several envelopes, one per key (NAME.envelope and
// NAME.KEY.envelope): admitted when enough distinct trusted keys signed it,
// each within its scope; envelopes that do not count are ignored when the
// others suffice and named when they do not; envelopes that disagree refuse
// the release; the keys are counted again under the lock, at the second.
#include <sys/stat.h>

#include "install_fixture.hpp"

namespace installtest {
namespace {

// 2027-01-01T00:00:00Z, as in the clock tests.
constexpr std::int64_t moment = 1798761600;

class Envelopes : public InstallTest {
protected:
    // Another envelope of `r` beside its first, signed by `by`, named for the
    // key `nameKey` (`by`'s own by default): NAME.KEY.envelope.
    std::string alsoSigned(const Release& r, const fixture::Signer& by,
                           std::int64_t geldigTot = farFuture, std::int64_t volg = 0,
                           const fixture::Signer* nameKey = nullptr) {
        const fs::path package = r.package;
        const std::string name = package.filename().string();
        fixture::ManifestFields fields;
        fields.naam = name;
        fields.sha256 = sha256sumOf(r.package);
        fields.volg = volg == 0 ? r.volg : volg;
        fields.geldig_tot = geldigTot;
        const std::string file =
            name + "." + (nameKey ? *nameKey : by).publicKeyText() + ".envelope";
        return dir.write(fs::relative(package.parent_path() / file, dir.path()),
                         by.envelope(fixture::manifestJson(fields)));
    }
    // A release of `fileName` (its naam) signed first by `by`.
    Release named(const std::string& fileName, std::int64_t volg, const fixture::Signer& by,
                  std::int64_t geldigTot = farFuture) {
        return signedFile(fileName, fileName, volg, "release " + std::to_string(volg) + "\n", by,
                          geldigTot);
    }
    Outcome installFresh(const Release& r, std::vector<std::string> extra = {}) {
        fs::remove(state);
        fs::remove(destination);
        extra.insert(extra.end(),
                     {"--first-install", "--series", fs::path(r.package).filename().string()});
        return install(r, extra);
    }
    void useKeyring(const std::string& text) { dir.write("keyring", text); }

    const fixture::Signer online{44};
    const fixture::Signer stranger{45};
};

// Two envelopes by one key are one key; a key the keyring does not trust,
// or no longer trusts, is no key at all.
TEST_F(Envelopes, AThresholdCountsDistinctTrustedKeys) {
    useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() +
               " not-after=2100-01-01 new\nthreshold 2 TARQ-OS-keyring-*.pkg\n");
    const std::string keyringRelease = "TARQ-OS-keyring-2.pkg";
    const std::string needs = "'" + keyringRelease +
                              "' is signed by 1 trusted key ('old') and needs 2 keys (threshold "
                              "for 'TARQ-OS-keyring-*.pkg', keyring '" +
                              keyring + "' line 3); not counted: envelope '";
    std::int64_t volg = 10;
    const Release both = named(keyringRelease, volg++, oldKey);
    alsoSigned(both, newKey);
    const Outcome taken = installFresh(both);
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_NE(taken.out.find("signed by 'old' and 'new'"), std::string::npos) << taken.out;

    const Release twice = named(keyringRelease, volg++, oldKey);
    const std::string again = alsoSigned(twice, oldKey);
    expectRefused(installFresh(twice),
                  needs + again + "' is signed by 'old' again; a key counts once");

    // Planted under the name of a key the keyring holds, signed by another.
    const Release planted = named(keyringRelease, volg++, oldKey);
    const std::string forged = alsoSigned(planted, stranger, farFuture, 0, &newKey);
    expectRefused(
        installFresh(planted),
        needs + forged + "' is not signed by any key the keyring '" + keyring + "' trusts now");
    useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() +
               " not-after=2001-01-01 new\nthreshold 2 TARQ-OS-keyring-*.pkg\n");
    const Release retired = named(keyringRelease, volg++, oldKey);
    const std::string late = alsoSigned(retired, newKey);
    expectRefused(installFresh(retired),
                  needs + late + "' is signed by 'new', which was valid only until 2001-01-01");
    // A release the threshold does not name needs one key.
    const Outcome package = installFresh(named(packageName, volg++, oldKey));
    EXPECT_EQ(package.status, 0) << package.err;
}

// An online key with a scope signs the index and nothing else.
TEST_F(Envelopes, AKeyCountsOnlyWithinItsScope) {
    useKeyring(oldKey.publicKeyText() + " release key\n" + online.publicKeyText() +
               " scope=TARQ-OS-index.pkg online index key\n");
    const std::string outOfScope =
        "' is signed by 'online index key', whose scope "
        "'TARQ-OS-index.pkg' (keyring '" +
        keyring + "' line 2) does not cover '";
    const Release package = named(packageName, 5, online);
    expectRefused(installFresh(package), outOfScope + packageName + "'");
    const Release keyringRelease = named("TARQ-OS-keyring-2.pkg", 5, online);
    expectRefused(installFresh(keyringRelease, {"--kind", "keyring"}),
                  outOfScope + "TARQ-OS-keyring-2.pkg'");

    // The index it may sign, but only again beside a release key's envelope
    // of the same index, an expired one included; an index of another name
    // it may not sign at all.
    const Release tool = named(packageName, 6, oldKey);
    const auto indexOf = [&](const std::string& indexName, std::int64_t volg) {
        return signedFile(
            indexName, indexName, volg,
            "manifest-sign-index 1\n" + packageName + " " + sha256sumOf(tool.package) + " 6\n",
            online);
    };
    const Release index = indexOf("TARQ-OS-index.pkg", 7);
    expectRefused(installFresh(tool, {"--index", index.envelope, "--index-file", index.package}),
                  "the index 'TARQ-OS-index.pkg' (sha256 " + sha256sumOf(index.package) +
                      ", volg 7) is signed by 0 release keys and needs 1 key");
    // A release key's envelope of the same index under another volg does
    // not vouch for it.
    alsoSigned(index, oldKey, 1, 8);
    expectRefused(installFresh(tool, {"--index", index.envelope, "--index-file", index.package}),
                  "is signed by 0 release keys and needs 1 key");
    alsoSigned(index, oldKey, 1);
    const Outcome listed =
        installFresh(tool, {"--index", index.envelope, "--index-file", index.package});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const Release other = indexOf("TARQ-OS-other-index.pkg", 8);
    expectRefused(installFresh(tool, {"--index", other.envelope, "--index-file", other.package}),
                  outOfScope + "TARQ-OS-other-index.pkg'");
    // Its envelope beside a release key's is ignored: the release key's counts.
    alsoSigned(tool, online);
    const Outcome beside = installFresh(tool);
    ASSERT_EQ(beside.status, 0) << beside.err;
    EXPECT_NE(beside.out.find("signed by 'release key')"), std::string::npos) << beside.out;
}

// A mirror that mixes two releases under one name is refused, whichever
// envelope is given; an envelope that does not count (expired) is not
// compared. Two sizes are two releases too: the first envelope giving the
// package's size and the other another size is refused (the first alone
// would install), while an envelope without grootte agrees with any.
TEST_F(Envelopes, EnvelopesThatDisagreeRefuseTheRelease) {
    useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() + " new\n");
    const Release r = named(packageName, 5, oldKey);
    const std::string other = alsoSigned(r, newKey, farFuture, 6);
    const std::string sha = sha256sumOf(r.package);
    expectRefused(installFresh(r),
                  "envelope '" + other + "' says sha256 " + sha + " under volg 6, but envelope '" +
                      r.envelope + "' says sha256 " + sha + " under volg 5 for '" + packageName +
                      "': the envelopes of one release must carry the same "
                      "naam, sha256 and volg");
    alsoSigned(r, newKey, longAgo, 6);
    const Outcome ignored = installFresh(r);
    ASSERT_EQ(ignored.status, 0) << ignored.err;
    EXPECT_NE(ignored.out.find("(volg 5, signed by 'old')"), std::string::npos) << ignored.out;

    // `path` signed by `by` for r's naam, sha256 and volg, with `grootte`
    // (none when empty).
    const auto sized = [&](const std::string& path, const fixture::Signer& by,
                           const std::string& grootte) {
        fixture::ManifestFields fields;
        fields.naam = packageName;
        fields.sha256 = sha;
        fields.volg = 5;
        fields.geldig_tot = farFuture;
        std::string payload = fixture::manifestJson(fields);
        if (!grootte.empty()) payload.insert(payload.size() - 1, ",\"grootte\":" + grootte);
        dir.write(fs::relative(path, dir.path()), by.envelope(payload));
    };
    const std::string size = std::to_string(r.content.size());
    const std::string otherSize = std::to_string(r.content.size() + 1);
    sized(r.envelope, oldKey, size);
    sized(other, newKey, otherSize);
    expectRefused(installFresh(r), "envelope '" + other + "' says sha256 " + sha +
                                       " under volg 5, grootte " + otherSize + ", but envelope '" +
                                       r.envelope + "' says sha256 " + sha +
                                       " under volg 5, grootte " + size + " for '" + packageName +
                                       "': the envelopes of one release must carry the same "
                                       "naam, sha256 and volg, and the same grootte where both "
                                       "give one");
    sized(other, newKey, "");
    const Outcome unsized = installFresh(r);
    ASSERT_EQ(unsized.status, 0) << unsized.err;
    EXPECT_NE(unsized.out.find("(volg 5, signed by 'old' and 'new')"), std::string::npos)
        << unsized.out;
}

// The envelopes beside a release index may carry several releases of it:
// a publish half copied (one key's envelope of the new index over the old
// one's), yesterday's online-key envelope beside an index the release key
// signed today, a thief's envelope of a higher volg by one key of two. The
// index taken is the newest release the keys admit by themselves; newer
// ones too few to admit anything are passed over, and when none is
// admitted the refusal is the newest's. Two releases under one volg, both
// still valid, are refused as a mixed mirror; envelopes that have all
// expired refuse the index as stale.
TEST_F(Envelopes, TheIndexIsTheNewestReleaseItsKeysAdmit) {
    const std::string indexName = "TARQ-OS-index.pkg";
    const Release r = named(packageName, 5, oldKey);
    const std::string listed = packageName + " " + sha256sumOf(r.package) + " 5\n";
    const std::string header = "manifest-sign-index 1\n";
    const std::string other = "TARQ-OS-aaa-1.pkg " + std::string(64, 'a') + " 6\n";
    // The old index (volg 10), the new one (11), and another content, each
    // under the index's name.
    const auto indexFile = [&](const std::string& kind, const std::string& text) {
        fs::create_directories(dir.path() / kind);
        return dir.write(kind + "/" + indexName, text);
    };
    const std::string oldIndex = indexFile("old", header + listed);
    const std::string newIndex = indexFile("new", header + other + listed);
    const std::string twin = indexFile("twin", header + listed + "\n");
    const std::string twoKeys = oldKey.publicKeyText() + " a\n" + newKey.publicKeyText() + " b\n" +
                                online.publicKeyText() + " scope=" + indexName +
                                " online\nthreshold 2 " + indexName + "\n";
    const std::string oneKey = oldKey.publicKeyText() + " a\n" + online.publicKeyText() +
                               " scope=" + indexName + " online\n";
    struct Envelope {
        const fixture::Signer* name;  // NAAM.KEY.envelope; nullptr: NAAM.envelope
        const fixture::Signer* by;
        const std::string* index;
        std::int64_t volg;
        std::int64_t geldigTot = farFuture;
    };
    const fixture::Signer* main = nullptr;
    const fixture::Signer* const a = &oldKey;
    const fixture::Signer* const b = &newKey;
    const fixture::Signer* const o = &online;
    const struct {
        const char* name;
        const std::string& keyring;
        std::vector<Envelope> envelopes;
        const std::string& indexFile;
        std::string outcome;  // "index-volg N" when installed, else the refusal
    } cases[] = {
        {"the new index by a alone, the old by a and b beside it",
         twoKeys,
         {{main, a, &newIndex, 11}, {a, a, &oldIndex, 10}, {b, b, &oldIndex, 10}},
         oldIndex,
         "index-volg 10"},
        {"the new index by a alone beside the old by b alone",
         twoKeys,
         {{main, a, &newIndex, 11}, {b, b, &oldIndex, 10}},
         newIndex,
         "the index '" + indexName + "' (sha256 " + sha256sumOf(newIndex) +
             ", volg 11) is signed by 1 release key and needs 2 keys (threshold for '" + indexName +
             "'"},
        {"the new index by a and b",
         twoKeys,
         {{main, a, &newIndex, 11}, {b, b, &newIndex, 11}, {o, o, &oldIndex, 10}},
         newIndex,
         "index-volg 11"},
        {"yesterday's online envelope beside a new index by the release key",
         oneKey,
         {{main, a, &newIndex, 11}, {o, o, &oldIndex, 10}},
         newIndex,
         "index-volg 11"},
        {"a thief's higher volg by b alone",
         twoKeys,
         {{main, b, &oldIndex, 10}, {a, a, &oldIndex, 10}, {b, b, &newIndex, 12}},
         oldIndex,
         "index-volg 10"},
        {"two indexes under one volg",
         twoKeys,
         {{main, a, &oldIndex, 10}, {a, b, &oldIndex, 10}, {b, b, &twin, 10}},
         oldIndex,
         "the envelopes of one release must carry the same naam, sha256 and volg"},
        {"every envelope expired",
         twoKeys,
         {{main, a, &oldIndex, 10, longAgo},
          {b, b, &oldIndex, 10, longAgo},
          {o, a, &newIndex, 11, longAgo}},
         oldIndex,
         "the publisher signs the index again before it expires"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useKeyring(c.keyring);
        const std::string where = "mirror-" + std::to_string(++n) + "/";
        fs::create_directories(dir.path() / where);
        for (const auto& e : c.envelopes) {
            fixture::ManifestFields fields;
            fields.naam = indexName;
            fields.sha256 = sha256sumOf(*e.index);
            fields.volg = e.volg;
            fields.geldig_tot = e.geldigTot;
            std::string file = where + indexName;
            if (e.name) file.append(".").append(e.name->publicKeyText());
            file += ".envelope";
            dir.write(file, e.by->envelope(fixture::manifestJson(fields)));
        }
        const std::string envelope = (dir.path() / where / (indexName + ".envelope")).string();
        const Outcome outcome = installFresh(r, {"--index", envelope, "--index-file", c.indexFile});
        if (!c.outcome.starts_with("index-volg ")) {
            expectRefused(outcome, c.outcome);
            continue;
        }
        if (outcome.status != 0) {
            ADD_FAILURE() << "refused: " << outcome.err;
            continue;
        }
        const std::string text = slurp(state);
        EXPECT_NE(text.find(c.outcome + "\n"), std::string::npos) << text;
    }
}

// The package's size in its envelopes (grootte) is judged by install and
// mirror alike: a grootte that is not a size refuses its envelope, and a
// package of another size than the one signed is refused, even when its
// SHA-256 is the one signed (the publisher signed a wrong size); at the
// size itself it goes in. The package holds 4 bytes.
TEST_F(Envelopes, TheSignedSizeIsThePackagesOrItIsRefused) {
    const std::string wrongSize =
        " (the package's size): the publisher signed a wrong size "
        "and must sign the release again";
    const std::string notASize =
        "' is refused: its grootte is not the package's size in bytes (an integer from 0 to "
        "2^63-1); the publisher must sign it again";
    struct Case {
        const char* grootte;  // as the JSON text has it
        std::string refusal;  // after "the envelope 'E'" or "its envelope"; empty: installed
    };
    const Case cases[] = {
        {"4", ""},
        {"3", " gives grootte 3" + wrongSize},
        {"5", " gives grootte 5" + wrongSize},
        {"\"4\"", notASize},
        {"-1", notASize},
        {"4.0", notASize},
    };
    fs::create_directories(dir.path() / "mirror");
    const std::string package = dir.write("mirror/" + packageName, "abc\n");
    const std::string envelope = (dir.path() / "mirror" / (packageName + ".envelope")).string();
    for (const auto& [grootte, refusal] : cases) {
        SCOPED_TRACE(grootte);
        fixture::ManifestFields fields;
        fields.naam = packageName;
        fields.sha256 = sha256sumOf(package);
        fields.volg = 1;
        fields.geldig_tot = farFuture;
        std::string payload = fixture::manifestJson(fields);
        payload.insert(payload.size() - 1, std::string(",\"grootte\":") + grootte);
        dir.write("mirror/" + packageName + ".envelope", oldKey.envelope(payload));
        fs::remove(state);
        fs::remove(destination);
        const Outcome installed =
            install({package, envelope, "", 1}, {"--first-install", "--series", packageName});
        const Outcome mirrored = fixture::runProgram(
            MV_INSTALL_BINARY, {"mirror", "-k", keyring, (dir.path() / "mirror").string()});
        if (refusal.empty()) {
            EXPECT_EQ(installed.status, 0) << installed.err;
            EXPECT_EQ(slurp(destination), "abc\n");
            EXPECT_EQ(mirrored.status, 0) << mirrored.out;
            continue;
        }
        // The package's size is judged only once an envelope counts.
        const bool sizeRefused = refusal.starts_with(" gives");
        expectRefused(installed, sizeRefused
                                     ? "package '" + package + "' has 4 bytes, but the envelope '" +
                                           envelope + "'" + refusal
                                     : "envelope '" + envelope + refusal);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(mirrored.status, 1);
        EXPECT_NE(mirrored.out.find(sizeRefused ? "has 4 bytes, but its envelope" + refusal
                                                : ".envelope" + refusal),
                  std::string::npos)
            << mirrored.out;
    }
}

// The names of the others are predicted from the one given, for every key
// of the keyring; one that cannot be read (a FIFO, a link out of the
// directory) counts for nothing and holds nothing up.
TEST_F(Envelopes, AnyEnvelopeOfTheReleaseLeadsToTheOthers) {
    useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() +
               " new\nthreshold 2 TARQ-OS-tool-*.pkg\n");
    const Release r = named(packageName, 5, oldKey);
    Release byNew = r;
    byNew.envelope = alsoSigned(r, newKey);
    const Outcome fromSecond = installFresh(byNew);
    ASSERT_EQ(fromSecond.status, 0) << fromSecond.err;
    EXPECT_NE(fromSecond.out.find("signed by 'old' and 'new'"), std::string::npos);

    useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() + " new\n");
    for (const std::string kind : {"fifo", "link"}) {
        SCOPED_TRACE(kind);
        fs::remove(byNew.envelope);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(byNew.envelope.c_str(), 0600), 0);
        } else {
            fs::create_symlink(dir.write("outside.envelope", slurp(r.envelope)), byNew.envelope);
        }
        const Outcome alone = installFresh(r);
        EXPECT_EQ(alone.status, 0) << alone.err;
        useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() +
                   " new\nthreshold 2 TARQ-OS-tool-*.pkg\n");
        expectRefused(installFresh(r), kind == "fifo" ? "is a FIFO" : "does not stay inside");
        useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() + " new\n");
    }
}

// Time at the second, by the clock the test sets: an envelope whose
// geldig_tot is now no longer counts, and the keys are counted again after
// the wait for the lock.
class EnvelopesAtTheSecond : public Envelopes {
protected:
    EnvelopesAtTheSecond() {
        dir.write("clock", std::to_string(moment) + "\n");
        useKeyring(oldKey.publicKeyText() + " old\n" + newKey.publicKeyText() +
                   " new\nthreshold 2 TARQ-OS-tool-*.pkg\n");
    }
    std::vector<std::string> clocked() const { return fixture::withClock(dir.path() / "clock"); }
    // A release whose old-key envelope lasts long and whose new-key
    // envelope expires at `newExpiry`.
    Release release(std::int64_t volg, std::int64_t newExpiry) {
        const Release r = named(packageName, volg, oldKey);
        alsoSigned(r, newKey, newExpiry);
        return r;
    }
};

TEST_F(EnvelopesAtTheSecond, AnEnvelopeCountsUntilTheSecondBeforeItsGeldigTot) {
    fixture::RunOptions options;
    options.prefix = clocked();
    const Outcome before = fixture::runProgram(
        MV_INSTALL_TESTCLOCK,
        installArgs(release(5, moment + 1), {"--first-install", "--series", packageName}), options);
    ASSERT_EQ(before.status, 0) << before.err;
    expectRefused(
        fixture::runProgram(MV_INSTALL_TESTCLOCK, installArgs(release(6, moment)), options),
        "expired at 2027-01-01T00:00:00Z (geldig_tot " + std::to_string(moment) + ")");

    // The mirror says until when the release stays admitted: the second
    // latest geldig_tot of two keys needed.
    fs::create_directories(dir.path() / "mirror");
    const Release r = release(7, moment + 60);
    fs::copy(r.package, dir.path() / "mirror" / packageName);
    fs::copy(r.envelope, dir.path() / "mirror" / (packageName + ".envelope"));
    fs::copy(fs::path(r.package).parent_path() /
                 (packageName + "." + newKey.publicKeyText() + ".envelope"),
             dir.path() / "mirror");
    const Outcome report = fixture::runProgram(
        MV_INSTALL_TESTCLOCK, {"mirror", "-k", keyring, (dir.path() / "mirror").string()}, options);
    EXPECT_EQ(report.out, "ok\t" + packageName +
                              "\tvolg 7, signed by 'old' and 'new', valid until "
                              "2027-01-01T00:01:00Z\ntotal\t1\t1\t0\n")
        << report.err;
}

TEST_F(EnvelopesAtTheSecond, KeysAreCountedAgainAfterTheWaitForTheLock) {
    const Release r = release(5, moment + 1);
    expectRefused(installAfterWaitingForTheLock(
                      installArgs(r, {"--first-install", "--series", packageName}), moment + 1),
                  "'" + packageName +
                      "' is signed by 1 trusted key ('old') and needs 2 keys "
                      "(threshold for 'TARQ-OS-tool-*.pkg', keyring '" +
                      keyring + "' line 3) (judged again under the lock)");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace installtest
