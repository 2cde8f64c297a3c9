// manifest-install's keyring: which keys it trusts and when, key rotation
// as a sequence of real releases, revocation winning over everything, and
// keyring files it refuses as a whole.
#include "install_fixture.hpp"

namespace installtest {
namespace {

class Keyring : public InstallTest {
protected:
    void useKeyring(const std::string& text) { dir.write("keyring", text); }
    std::string line(const fixture::Signer& key, const std::string& rest) {
        return key.publicKeyText() + " " + rest + "\n";
    }
};

// The publisher's guide's procedure (docs/publisher.md): the last release signed by the old key
// ships a keyring with both keys; later releases are signed by the new key; the old key's window
// then closes.
TEST_F(Keyring, RotatesThePublisherKeyAcrossASequenceOfReleases) {
    useKeyring(line(oldKey, "release key 2026"));
    ASSERT_EQ(firstInstall(release(1)).status, 0);

    // Signed by the new key too early: this machine does not trust it yet.
    expectRefused(install(release(2, newKey)), "is not signed by any key the keyring");

    // The bridging release, signed by the old key, brings the new keyring.
    const Outcome bridge = install(release(3, oldKey));
    ASSERT_EQ(bridge.status, 0) << bridge.err;
    useKeyring(line(oldKey, "not-after=2100-01-01 release key 2026") +
               line(newKey, "not-before=2001-01-01 release key 2027"));

    const Outcome rotated = install(release(4, newKey));
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_NE(rotated.out.find("signed by 'release key 2027'"), std::string::npos) << rotated.out;

    // The old key's window closes: what it signs is refused, and the
    // message says why rather than calling it a forgery.
    useKeyring(line(oldKey, "not-after=2001-09-09 release key 2026") +
               line(newKey, "not-before=2001-01-01 release key 2027"));
    expectRefused(install(release(5, oldKey)),
                  "is signed by 'release key 2026', which was valid only until "
                  "2001-09-09T00:00:00Z");
    const Outcome later = install(release(6, newKey));
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(slurp(state), stateFor(release(6, newKey)));
}

TEST_F(Keyring, AKeyOutsideItsWindowVerifiesNothing) {
    const struct {
        const char* name;
        std::string keyring;
        std::string reason;
    } cases[] = {
        {"expired alone", line(oldKey, "not-after=2001-09-09T01:46:40Z old"),
         "holds no key valid now"},
        {"expired beside a valid key",
         line(oldKey, "not-after=2001-09-09T01:46:40Z old") + line(newKey, "new"),
         "is signed by 'old', which was valid only until 2001-09-09T01:46:40Z"},
        {"not yet valid", line(oldKey, "not-before=2099-12-31 early") + line(newKey, "new"),
         "is signed by 'early', which is valid only from 2099-12-31T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useKeyring(c.keyring);
        expectRefused(install(release(5, oldKey), {"--first-install", "--series", packageName}),
                      c.reason);
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(Keyring, ARevokedKeyIsRefusedEvenWhileTheKeyringTrustsIt) {
    useKeyring(line(oldKey, "not-after=2100-01-01 old") + line(newKey, "new"));
    // Revoked under another spelling of the same key: padded, standard
    // alphabet. It is the key that is revoked, not its text.
    std::string padded = fixture::b64(oldKey.publicKeyBytes());
    const std::string revoked = dir.write(
        "revoked", "# compromised 2026-12-01\n" + padded + " leaked from the build host\n");
    expectRefused(
        install(release(5, oldKey), {"--first-install", "--series", packageName, "-r", revoked}),
        "is signed by 'old', which is revoked in '" + revoked + "'");
    EXPECT_FALSE(fs::exists(destination));
    const Outcome fromNew =
        install(release(5, newKey), {"--first-install", "--series", packageName, "-r", revoked});
    EXPECT_EQ(fromNew.status, 0) << fromNew.err;

    // Every key revoked: nothing can verify, and it says so before reading.
    dir.write("revoked", oldKey.publicKeyText() + "\n" + newKey.publicKeyText() + "\n");
    expectRefused(install(release(6, newKey), {"-r", revoked}), "holds no key valid now");
}

TEST_F(Keyring, AnEmptyKeyringTrustsNothing) {
    for (const std::string text : {"", "# nobody yet\n\n   \n"}) {
        useKeyring(text);
        expectRefused(install(release(5), {"--first-install", "--series", packageName}),
                      "keyring '" + keyring + "' holds no keys");
    }
    EXPECT_FALSE(fs::exists(destination));
}

// A keyring or revocation file that breaks a rule anywhere is refused as a
// whole: a key silently dropped, or a limit silently ignored, would change
// what is trusted.
TEST_F(Keyring, RefusesAKeyringThatBreaksARule) {
    const std::string key = oldKey.publicKeyText();
    const struct {
        const char* name;
        std::string keyring;
        std::string reason;
    } cases[] = {
        {"not a key", "# ok\n" + key + " fine\nAAAA short\n", "line 3: 'AAAA' is not a public key"},
        {"misspelt limit", key + " not_after=2001-01-01 old\n",
         "line 1: unknown option 'not_after=2001-01-01'"},
        {"impossible date", key + " not-after=2026-02-30\n",
         "line 1: 'not-after=2026-02-30': the date must be"},
        {"date-time without Z", key + " not-after=2026-02-03T10:00:00\n",
         "the date must be YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ; add Z: times are UTC"},
        {"date with a zone", key + " not-after=2026-02-03T10:00:00+01:00\n",
         "the date must be YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ"},
        {"limit twice", key + " not-after=2026-01-01 not-after=2027-01-01\n",
         "not-after= given twice"},
        {"window upside down", key + " not-before=2030-01-01 not-after=2029-01-01\n",
         "not-after lies before not-before"},
        {"listed twice", key + " a\n" + fixture::b64(oldKey.publicKeyBytes()) + " b\n",
         "line 2: the key is listed twice"},
        {"not UTF-8", key + " caf\xE9\n", "is not UTF-8 text"},
        {"too large", key + " " + std::string(70000, 'x') + "\n", "is larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useKeyring(c.keyring);
        expectRefused(install(release(5), {"--first-install", "--series", packageName}), c.reason);
    }
    fs::remove(keyring);
    expectRefused(install(release(5), {"--first-install", "--series", packageName}),
                  "cannot open keyring '" + keyring);

    useKeyring(key + "\n");
    const std::string revoked = dir.write("revoked", "not-a-key\n");
    expectRefused(install(release(5), {"--first-install", "--series", packageName, "-r", revoked}),
                  "revocation file '" + revoked + "' line 1: 'not-a-key' is not a public key");
    expectRefused(install(release(5), {"--first-install", "-r", revoked + ".missing"}),
                  "cannot open revocation file");
    EXPECT_FALSE(fs::exists(destination));
}

// The keyring and the revocation file in force, known by device and inode,
// are replaced only by a release of their own kind: a keyring release whose
// keys have all expired, installed over the keyring without --kind, would
// have ended every later install. A refused keyring release is named by
// its package, not by the temporary copy that was read.
TEST_F(Keyring, TheKeyringInForceIsReplacedOnlyAsAKeyring) {
    const std::string revoked = dir.write("revoked", "");
    const std::string kept = slurp(keyring);
    const std::string expired = oldKey.publicKeyText() + " not-after=2001-01-01 gone\n";
    const Release release =
        signedFile("TARQ-OS-keyring-2.pkg", "TARQ-OS-keyring-2.pkg", 2, expired, oldKey);
    // The keyring under another name: a hard link in another directory.
    fs::create_directories(dir.path() / "etc");
    const std::string hardLink = (dir.path() / "etc" / "keyring").string();
    fs::create_hard_link(keyring, hardLink);
    const std::string keyringRule =
        "it is replaced only by a release installed with --kind keyring";
    const struct {
        const char* name;
        std::string destination;
        std::vector<std::string> kind;
        std::string reason;
    } cases[] = {
        {"no --kind",
         keyring,
         {},
         "destination '" + keyring + "' is the keyring in force (-k '" + keyring + "'); " +
             keyringRule},
        {"--kind package", keyring, {"--kind", "package"}, keyringRule},
        {"--kind revocations", keyring, {"--kind", "revocations"}, keyringRule},
        {"a hard link of it",
         hardLink,
         {},
         "destination '" + hardLink + "' is the keyring in force"},
        {"the revocation file",
         revoked,
         {"--kind", "keyring"},
         "destination '" + revoked + "' is the revocation file in force (-r '" + revoked +
             "'); it is replaced only by a release installed with --kind revocations"},
        {"--kind keyring, unusable",
         keyring,
         {"--kind", "keyring"},
         "package '" + release.package + "' is not a keyring this program can install: keyring '" +
             release.package + "' holds no key valid now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"install",
                                         "-k",
                                         keyring,
                                         "-r",
                                         revoked,
                                         "-s",
                                         state,
                                         "--first-install",
                                         "--replace-existing",
                                         "--series",
                                         "TARQ-OS-keyring-*.pkg"};
        args.insert(args.end(), c.kind.begin(), c.kind.end());
        args.insert(args.end(), {release.envelope, release.package, c.destination});
        expectRefused(fixture::runProgram(MV_INSTALL_BINARY, args), c.reason);
        EXPECT_EQ(slurp(keyring), kept);
        EXPECT_EQ(slurp(revoked), "");
        EXPECT_FALSE(fs::exists(state));
    }
}

// A scope or a threshold is honoured or the keyring refused: never taken
// for a comment, never ignored, at the limit and one past it.
TEST_F(Keyring, RefusesAScopeOrThresholdThatBreaksARule) {
    const std::string a = oldKey.publicKeyText() + " old\n", b = newKey.publicKeyText() + " new\n";
    const std::string key = oldKey.publicKeyText();
    const std::string form = "write it as 'threshold K PATTERN'";
    const struct {
        const char* name;
        std::string keyring;
        std::string reason;  // empty: installed
    } cases[] = {
        {"a scope", key + " scope=TARQ-OS-tool-*.pkg old\n", ""},
        {"a scope that leaves the package out", key + " scope=TARQ-OS-index.pkg old\n",
         "whose scope 'TARQ-OS-index.pkg' (keyring '" + keyring + "' line 1) does not cover"},
        {"scope twice", key + " scope=TARQ-OS-a*.pkg scope=TARQ-OS-b*.pkg\n",
         "line 1: scope= given twice"},
        {"a scope of every package", key + " scope=*.pkg\n",
         "line 1: 'scope=*.pkg': the scope does not begin with TARQ-OS- and a character other "
         "than *"},
        {"a scope beyond the naam's characters", key + " scope=TARQ-OS-[a].pkg\n",
         "holds a character other than 0-9 A-Z a-z . + - and *"},
        {"a scope in the comment", key + " online key scope=TARQ-OS-index.pkg\n",
         "line 1: the comment 'online key scope=TARQ-OS-index.pkg' mentions a scope"},
        {"a scope with spaces", key + " scope = TARQ-OS-index.pkg\n", "mentions a scope"},
        {"a threshold at the number of keys", a + b + "threshold 2 TARQ-OS-keyring-*.pkg\n", ""},
        {"a threshold one past it", a + b + "threshold 3 TARQ-OS-keyring-*.pkg\n",
         "line 3: the threshold asks for 3 keys, but the keyring lists 2: it could never be met"},
        {"a threshold past any keyring", a + "threshold 65537 TARQ-OS-k*.pkg\n",
         "line 2: the threshold asks for 65537 keys: it could never be met"},
        {"a threshold past any number", a + "threshold 9223372036854775808 TARQ-OS-k*.pkg\n",
         "'9223372036854775808' is not a number of keys from 1; " + form},
        {"a threshold of none", a + "threshold 0 TARQ-OS-k*.pkg\n",
         "line 2: '0' is not a number of keys from 1; " + form},
        {"a threshold with a leading zero", a + "threshold 01 TARQ-OS-k*.pkg\n",
         "'01' is not a number of keys from 1"},
        {"a threshold without its pattern", a + "threshold 1\n",
         "line 2: a threshold is three words; " + form},
        {"a threshold with a comment", a + "threshold 1 TARQ-OS-k*.pkg keyrings\n",
         "a threshold is three words"},
        {"a threshold of every package", a + "threshold 1 TARQ-OS-*\n",
         "the threshold's pattern 'TARQ-OS-*' does not begin with TARQ-OS- and a character other "
         "than *"},
        {"two thresholds for a pattern",
         a + b + "threshold 1 TARQ-OS-k*.pkg\nthreshold 2 TARQ-OS-k*.pkg\n",
         "line 4: a threshold for this pattern is given twice"},
        {"the highest threshold that matches",
         a + b + "threshold 1 TARQ-OS-t*.pkg\nthreshold 2 TARQ-OS-tool-*.pkg\n",
         "needs 2 keys (threshold for 'TARQ-OS-tool-*.pkg'"},
        {"the highest threshold that matches, listed first",
         a + b + "threshold 2 TARQ-OS-tool-*.pkg\nthreshold 1 TARQ-OS-t*.pkg\n",
         "needs 2 keys (threshold for 'TARQ-OS-tool-*.pkg', keyring '" + keyring + "' line 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useKeyring(c.keyring);
        fs::remove(state);
        fs::remove(destination);
        const Outcome outcome = install(release(5), {"--first-install", "--series", packageName});
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        } else {
            expectRefused(outcome, c.reason);
        }
    }
    useKeyring(a);
    const std::string revoked = dir.write("revoked", key + " scope=TARQ-OS-index.pkg\n");
    expectRefused(install(release(5), {"--first-install", "--series", packageName, "-r", revoked}),
                  "the revocation's comment 'scope=TARQ-OS-index.pkg' mentions a scope");
}

// A keyring or revocation release is installed only when the keyring it
// leaves could admit its successor: enough keys trusted now, within their
// scopes, for its thresholds.
TEST_F(Keyring, AKeyringThatCouldNeverAdmitItsSuccessorIsNotInstalled) {
    const fixture::Signer online{44};
    useKeyring(line(oldKey, "old") + line(newKey, "new"));
    const std::string keyringRelease = "TARQ-OS-keyring-2.pkg";
    const std::string installed = (dir.path() / "installed" / "keyring").string();
    const auto offer = [&](const std::string& text, std::int64_t volg,
                           const std::string& kind = "keyring", std::string naam = "") {
        if (naam.empty()) naam = keyringRelease;
        const Release r = signedFile(naam, naam, volg, text, oldKey);
        fs::remove(state);
        return fixture::runProgram(
            MV_INSTALL_BINARY,
            {"install", "-k", keyring, "-s", state, "--kind", kind, "--first-install",
             "--replace-existing", "--series", naam, r.envelope, r.package,
             kind == "keyring" ? installed : dir.write("revoked", "")});
    };
    expectRefused(offer(line(oldKey, "old") + line(newKey, "not-before=2099-01-01 new") +
                            "threshold 2 TARQ-OS-keyring-*.pkg\n",
                        5),
                  "trusts now 1 key that may sign '" + keyringRelease +
                      "' and needs 2 keys (threshold for 'TARQ-OS-keyring-*.pkg', keyring");
    expectRefused(offer(line(online, "scope=TARQ-OS-index.pkg online"), 6),
                  "trusts now 0 keys that may sign '" + keyringRelease + "' and needs 1 key");
    // A revocation list that leaves only the scoped key.
    useKeyring(line(oldKey, "old") + line(online, "scope=TARQ-OS-index.pkg online"));
    expectRefused(
        offer(oldKey.publicKeyText() + "\n", 7, "revocations", "TARQ-OS-revocations-2.pkg"),
        "is not a revocation list this program can install: keyring '" + keyring +
            "' trusts now 0 keys that may sign 'TARQ-OS-revocations-2.pkg'");
    useKeyring(line(oldKey, "old") + line(newKey, "new"));
    const Outcome sound =
        offer(line(oldKey, "old") + line(newKey, "new") + "threshold 2 TARQ-OS-keyring-*.pkg\n", 8);
    EXPECT_EQ(sound.status, 0) << sound.err;
}

// A keyring or revocation release is installed only when the keyring it
// leaves could still admit what the machine depends on: the index the
// install comes through (and the state recorded), and the series the
// destination is bound to. The layout: a release key, a key for the
// revocation lists alone, and an online key for the index alone, which only
// vouches again for what a release key signed. Each refusal names what
// would be stranded; the sound keyring then installs.
TEST_F(Keyring, AKeyringOrRevocationListThatStrandsTheIndexOrTheSeriesIsNotInstalled) {
    const fixture::Signer online{44};
    const std::string indexName = "TARQ-OS-index.pkg";
    const std::string onlineLine = line(online, "scope=" + indexName + " online index key");
    const std::string current = line(oldKey, "release key") +
                                line(newKey, "scope=TARQ-OS-revocations-*.pkg revocation key") +
                                onlineLine;
    const std::string installed = (dir.path() / "installed" / "keyring").string();
    std::int64_t volg = 10;
    // `text` as the release `naam` of `kind`, listed by an index that the
    // release key and the online key both signed, installed with --index.
    const auto offer = [&](const std::string& naam, const std::string& text,
                           const std::string& kind) {
        useKeyring(current);
        const Release r = signedFile(naam, naam, ++volg, text, oldKey);
        const Release index =
            signedFile(indexName, indexName, ++volg,
                       "manifest-sign-index 1\n" + naam + " " + sha256sumOf(r.package) + " " +
                           std::to_string(r.volg) + "\n",
                       oldKey);
        fixture::ManifestFields fields;
        fields.naam = indexName;
        fields.sha256 = sha256sumOf(index.package);
        fields.volg = index.volg;
        fields.geldig_tot = farFuture;
        dir.write(fs::relative(fs::path(index.envelope).parent_path() /
                                   (indexName + "." + online.publicKeyText() + ".envelope"),
                               dir.path()),
                  online.envelope(fixture::manifestJson(fields)));
        fs::remove(state);
        return fixture::runProgram(
            MV_INSTALL_BINARY,
            {"install", "-k", keyring, "-s", state, "--kind", kind, "--first-install",
             "--replace-existing", "--series",
             kind == "keyring" ? "TARQ-OS-keyring-*.pkg" : "TARQ-OS-revocations-*.pkg", "--index",
             index.envelope, "--index-file", index.package, r.envelope, r.package,
             kind == "keyring" ? installed : dir.write("revoked", "")});
    };
    const std::string stranded = "could never admit the index '" + indexName + "'";
    const struct {
        const char* name;
        std::string naam, text, kind, reason;  // reason empty: installed
    } cases[] = {
        {"two keys asked for the index, one of them the online key", "TARQ-OS-keyring-2.pkg",
         line(oldKey, "release key") + onlineLine + "threshold 2 " + indexName + "\n", "keyring",
         stranded +
             " the machine follows: of the keys it trusts now that may sign it, 1 is not a key "
             "for the index alone, and it needs 2 keys (threshold for '" +
             indexName + "'"},
        // A mistyped scope leaves the online key out; the release key still
        // carries the index, so nothing is stranded.
        {"the online key's scope mistyped", "TARQ-OS-keyring-6.pkg",
         line(oldKey, "release key") + line(online, "scope=TARQ-OS-Index.pkg online index key"),
         "keyring", ""},
        {"the release key confined to the packages: the index by the online key alone",
         "TARQ-OS-keyring-3.pkg",
         line(oldKey, "scope=TARQ-OS-keyring-*.pkg release key") + onlineLine, "keyring",
         stranded +
             " the machine follows: every key it trusts now that may sign it is a key "
             "for the index alone (scope=" +
             indexName + ")"},
        {"the release key confined to one keyring release", "TARQ-OS-keyring-4.pkg",
         line(oldKey, "scope=TARQ-OS-keyring-4.pkg release key") + line(newKey, "other") +
             onlineLine + "threshold 2 TARQ-OS-keyring-*.pkg\n",
         "keyring",
         "trusts now 1 key whose scope covers every release of the series "
         "'TARQ-OS-keyring-*.pkg' and needs 2 keys (threshold for 'TARQ-OS-keyring-*.pkg'"},
        {"the release key revoked", "TARQ-OS-revocations-2.pkg", oldKey.publicKeyText() + "\n",
         "revocations", stranded},
        {"the sound keyring", "TARQ-OS-keyring-5.pkg", current, "keyring", ""},
        {"a sound revocation list", "TARQ-OS-revocations-3.pkg", online.publicKeyText() + "\n",
         "revocations", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = offer(c.naam, c.text, c.kind);
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            continue;
        }
        expectRefused(outcome, c.reason);
        EXPECT_NE(outcome.err.find("package '"), std::string::npos) << outcome.err;
    }
}

// A keyring read in one go, whose reads come back short (as from a pipe or
// a network file system): the system-call shim cuts a read of the keyring
// in the middle, and the threshold at its end still holds.
TEST_F(Keyring, AKeyringReadInPiecesKeepsItsLastLine) {
    const fixture::Signer other{45};
    std::string text = line(oldKey, "release key") + line(other, "second key");
    while (text.size() < 44 * 1024) text += "# " + std::string(76, '-') + "\n";
    useKeyring(text + "threshold 2 TARQ-OS-tool-*.pkg\n");
    for (const char* split : {"MV_SHIM_SPLIT_READS=4096", "MV_SHIM_SPLIT_READS=8192"}) {
        SCOPED_TRACE(split);
        fixture::RunOptions options;
        options.prefix = shimmed({split});
        expectRefused(install(release(5), {"--first-install", "--series", packageName}, options),
                      "is signed by 1 trusted key ('release key') and needs 2 keys (threshold for "
                      "'TARQ-OS-tool-*.pkg'");
        EXPECT_FALSE(fs::exists(destination));
    }
}

}  // namespace
}  // namespace installtest
