// What may replace an installed file: the package series its state binds
// it to (state format 2, version 1 still read), a first install that never
// replaces an existing file unasked, the installed file's mode, and a
// keyring and revocation list that travel as signed releases, so that a key
// rotation needs no unsigned channel.
#include <sys/stat.h>

#include "install_fixture.hpp"

namespace installtest {
namespace {

class Series : public InstallTest {
protected:
    // A release of the package `naam` (its file named so), signed by `by`.
    Release named(const std::string& naam, std::int64_t volg, const std::string& content,
                  const fixture::Signer& by) {
        return signedFile(naam, naam, volg, content, by);
    }
    Release named(const std::string& naam, std::int64_t volg) {
        return named(naam, volg, naam + " " + std::to_string(volg) + "\n", oldKey);
    }
    static std::string seriesState(const Release& r, const std::string& naam,
                                   const std::string& series) {
        return "manifest-install state 2\nvolg " + std::to_string(r.volg) + "\nsha256 " +
               sha256sumOf(r.package) + "\nnaam " + naam + "\nseries " + series + "\n";
    }
};

const std::string toolSeries = "TARQ-OS-tool-*.pkg";

// A validly signed, newer package of the same publisher in place of the
// installed one: refused by the series, and the genuine release of the same
// volg still goes in.
TEST_F(Series, ADestinationTakesOnlyItsOwnPackageSeries) {
    const Release first = named("TARQ-OS-tool-1.0.pkg", 8);
    const Outcome bound = install(first, {"--first-install", "--series", toolSeries});
    ASSERT_EQ(bound.status, 0) << bound.err;
    EXPECT_EQ(slurp(state), seriesState(first, "TARQ-OS-tool-1.0.pkg", toolSeries));

    const Release other = named("TARQ-OS-lib-3.0.pkg", 9);
    expectRefused(install(other), "binds '" + destination + "' to the series '" + toolSeries +
                                      "', which 'TARQ-OS-lib-3.0.pkg' is not in");
    EXPECT_EQ(slurp(destination), first.content);
    const Release genuine = named("TARQ-OS-tool-1.2.pkg", 9);
    ASSERT_EQ(install(genuine).status, 0);
    EXPECT_EQ(slurp(state), seriesState(genuine, "TARQ-OS-tool-1.2.pkg", toolSeries));
    expectRefused(install(named("TARQ-OS-tool-1.3.pkg", 10), {"--series", "TARQ-OS-t*"}),
                  "binds the destination to the series '" + toolSeries +
                      "', not 'TARQ-OS-t*'; a destination keeps its series (to change it on "
                      "purpose, give --rebind-series 'TARQ-OS-t*' instead)");
}

// A first install names the series it binds the destination to: the
// default of the package's own naam bound it to that one file, so the next
// version was refused and only deleting the state got out. The refusal
// suggests the series the naam shows; a destination already bound to one
// name is rebound on purpose with --rebind-series, to a series that holds
// the release installed.
TEST_F(Series, AFirstInstallNamesItsSeriesAndABindingChangesOnlyOnPurpose) {
    const Release first = named("TARQ-OS-tool-1.0.pkg", 8);
    const Outcome unnamed = install(first, {"--first-install"});
    expectRefused(unnamed, "state file '" + state +
                               "' does not exist, and a first install binds '" + destination +
                               "' to the package series that may replace it: give --series "
                               "'TARQ-OS-tool-*.pkg' for every release of 'TARQ-OS-tool', or "
                               "--series 'TARQ-OS-tool-1.0.pkg' for this file name alone");
    EXPECT_FALSE(fs::exists(state));
    EXPECT_FALSE(fs::exists(state + ".lock")) << "a refused first run leaves no lock";

    // Bound to the one name, as the old default did.
    ASSERT_EQ(install(first, {"--first-install", "--series", "TARQ-OS-tool-1.0.pkg"}).status, 0);
    const Release next = named("TARQ-OS-tool-1.1.pkg", 9);
    expectRefused(install(next), "to the series 'TARQ-OS-tool-1.0.pkg', which");
    // The way out: rebound to a series that holds what is installed.
    expectRefused(install(next, {"--rebind-series", "TARQ-OS-tool-1.1*"}),
                  "records 'TARQ-OS-tool-1.0.pkg', which the series 'TARQ-OS-tool-1.1*' does not "
                  "hold: a destination is rebound only to a series that holds what is installed");
    expectRefused(install(named("TARQ-OS-lib-1.0.pkg", 9), {"--rebind-series", toolSeries}),
                  "which 'TARQ-OS-lib-1.0.pkg' is not in");
    const Outcome together = install(next, {"--series", toolSeries, "--rebind-series", toolSeries});
    EXPECT_EQ(together.status, 2) << together.err;
    const Outcome rebound = install(next, {"--rebind-series", toolSeries});
    ASSERT_EQ(rebound.status, 0) << rebound.err;
    EXPECT_EQ(slurp(state), seriesState(next, "TARQ-OS-tool-1.1.pkg", toolSeries));
    ASSERT_EQ(install(named("TARQ-OS-tool-1.2.pkg", 10)).status, 0);
    // The same release again rebinds too, with nothing else changed.
    const Release latest = named("TARQ-OS-tool-1.2.pkg", 10);
    const Outcome narrowed = install(latest, {"--rebind-series", "TARQ-OS-tool-1.*.pkg"});
    ASSERT_EQ(narrowed.status, 0) << narrowed.err;
    EXPECT_EQ(slurp(state), seriesState(latest, "TARQ-OS-tool-1.2.pkg", "TARQ-OS-tool-1.*.pkg"));
    // Without a state there is nothing to rebind.
    fs::remove(state);
    fs::remove(destination);
    expectRefused(install(latest, {"--first-install", "--rebind-series", toolSeries}),
                  "--rebind-series changes the series a state binds; a first install names its "
                  "series with --series");
}

TEST_F(Series, AVersion1StateIsReadAndBoundOnceBySeries) {
    const Release five = release(5), six = release(6);
    dir.write("state/tool.state",
              "manifest-install state 1\nvolg 5\nsha256 " + sha256sumOf(five.package) + "\n");
    dir.write("installed/tool.pkg", five.content);
    expectRefused(install(six),
                  "is of version 1 and binds the destination to no package series; "
                  "give --series PATTERN");
    expectRefused(install(release(4), {"--series", packageName}), "volg 4 is older");
    ASSERT_EQ(install(six, {"--series", packageName}).status, 0);
    EXPECT_EQ(slurp(state), stateFor(six));
}

TEST_F(Series, AVersion2StateThatBreaksItsRulesRefuses) {
    const std::string head =
        "manifest-install state 2\nvolg 4\nsha256 " + std::string(64, 'a') + "\n";
    const struct {
        const char* name;
        std::string text, reason;
    } cases[] = {
        {"no series", head + "naam " + packageName + "\n", "is not a state file"},
        {"naam that is not one", head + "naam tool.pkg\nseries " + packageName + "\n",
         "line 4 is not 'naam NAAM'"},
        {"naam outside its series", head + "naam " + packageName + "\nseries TARQ-OS-lib-*\n",
         "line 5 is not 'series PATTERN'"},
        {"series that binds nothing", head + "naam " + packageName + "\nseries TARQ-OS-*\n",
         "line 5 is not 'series PATTERN'"},
        {"version 1 header, five lines",
         "manifest-install state 1\nvolg 4\nsha256 " + std::string(64, 'a') + "\nnaam " +
             packageName + "\nseries " + packageName + "\n",
         "is not a state file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("state/tool.state", c.text);
        expectRefused(install(release(5), {"--series", packageName}), c.reason);
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(Series, APatternThatBindsNothingIsACommandLineError) {
    for (const std::string& pattern :
         std::vector<std::string>{"*", "TARQ-OS-*", "TARQ-OS-", "tool-*.pkg", "TARQ-OS-a?b.pkg",
                                  "TARQ-OS-[ab].pkg", "TARQ-OS-" + std::string(45, 'a')}) {
        SCOPED_TRACE(pattern);
        const Outcome run = install(release(5), {"--first-install", "--series", pattern});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("--series '" + pattern + "'"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(state));
    }
}

// A mistyped state path: the message no longer invites --first-install
// when something is installed, and --first-install alone does not replace
// it (before, volg 14 was downgraded to 7 without a word).
TEST_F(Series, AFirstInstallNeverReplacesAnExistingDestinationUnasked) {
    ASSERT_EQ(firstInstall(release(14)).status, 0);
    const std::string typo = state + "x";
    const auto withState = [&](const Release& r, std::vector<std::string> extra) {
        std::vector<std::string> args = {"install", "-k", keyring, "-s", typo};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {r.envelope, r.package, destination});
        return fixture::runProgram(MV_INSTALL_BINARY, args);
    };
    const Release seven = release(7);
    // With --first-install or without, the question is whether the path is
    // right (following "give --replace-existing" downgraded 1.2 to 1.1 in a
    // trial), and a typo leaves no lock file behind.
    const std::string question = "state file '" + typo + "' does not exist, but the destination '" +
                                 destination + "' does: is the state's path right?";
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {}, {"--first-install"}, {"--first-install", "--series", packageName}}) {
        const Outcome missing = withState(seven, extra);
        expectRefused(missing, question);
        EXPECT_EQ(missing.err.find("give --first-install if"), std::string::npos) << missing.err;
        EXPECT_FALSE(fs::exists(typo + ".lock"));
    }
    const Outcome alone = withState(seven, {"--replace-existing"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("give --first-install too"), std::string::npos) << alone.err;
    EXPECT_EQ(slurp(destination), release(14).content);
    EXPECT_FALSE(fs::exists(typo));

    const Outcome asked =
        withState(seven, {"--first-install", "--replace-existing", "--series", packageName});
    ASSERT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(slurp(destination), seven.content);
}

TEST_F(Series, TheInstalledFileTakesTheModeAsked) {
    const struct {
        std::vector<std::string> options;
        unsigned mode;
    } cases[] = {{{}, 0644}, {{"--mode", "0755"}, 0755}, {{"--mode", "600"}, 0600}};
    std::int64_t volg = 1;
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        if (volg == 1) options.insert(options.end(), {"--first-install", "--series", packageName});
        const Outcome run = install(release(volg++), options);
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat info;
        ASSERT_EQ(::stat(destination.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
    for (const std::string bad : {"4755", "2755", "0758", "75", "07555", "rwx", "+x"}) {
        SCOPED_TRACE(bad);
        const Outcome run = install(release(volg), {"--mode", bad});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("--mode '" + bad + "' is not a file mode"), std::string::npos)
            << run.err;
    }
}

// The rotation as a sequence of real releases, the keyring among them:
// old key only; a keyring with both, signed by the old key; releases by the
// new key; a keyring with the new key only, signed by the new key; the old
// key's releases refused from then on, and a revocation list delivered the
// same way.
TEST_F(Series, AKeyRotationTravelsAsSignedKeyringReleases) {
    const std::string oldLine = oldKey.publicKeyText() + " release key 2026\n";
    const std::string newLine = newKey.publicKeyText() + " release key 2027\n";
    const std::string keyringState = (dir.path() / "state" / "keyring.state").string();
    const auto installKeyring = [&](const Release& r, std::vector<std::string> extra) {
        std::vector<std::string> args = {"install",    "-k",     keyring,  "-s",
                                         keyringState, "--kind", "keyring"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {r.envelope, r.package, keyring});
        return fixture::runProgram(MV_INSTALL_BINARY, args);
    };
    const std::string keyringSeries = "TARQ-OS-keyring-*.pkg";
    ASSERT_EQ(
        install(named("TARQ-OS-tool-1.pkg", 1), {"--first-install", "--series", toolSeries}).status,
        0);
    expectRefused(install(named("TARQ-OS-tool-2.pkg", 2, "2", newKey)),
                  "is not signed by any key the keyring");

    // A keyring release that could not be used is refused, the keyring kept.
    expectRefused(
        installKeyring(named("TARQ-OS-keyring-0.pkg", 1, "not a key\n", oldKey),
                       {"--first-install", "--replace-existing", "--series", keyringSeries}),
        "is not a keyring this program can install: keyring");
    expectRefused(
        installKeyring(named("TARQ-OS-keyring-0.pkg", 1,
                             oldKey.publicKeyText() + " not-after=2001-01-01 gone\n", oldKey),
                       {"--first-install", "--replace-existing", "--series", keyringSeries}),
        "holds no key valid now");
    EXPECT_EQ(slurp(keyring), oldKey.publicKeyText() + " release key 2026\n");

    const Outcome both =
        installKeyring(named("TARQ-OS-keyring-1.pkg", 1, oldLine + newLine, oldKey),
                       {"--first-install", "--replace-existing", "--series", keyringSeries});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(slurp(keyring), oldLine + newLine);
    const Outcome rotated = install(named("TARQ-OS-tool-2.pkg", 2, "2", newKey));
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_NE(rotated.out.find("signed by 'release key 2027'"), std::string::npos);

    const Outcome newOnly = installKeyring(named("TARQ-OS-keyring-2.pkg", 2, newLine, newKey), {});
    ASSERT_EQ(newOnly.status, 0) << newOnly.err;
    expectRefused(install(named("TARQ-OS-tool-3.pkg", 3, "3", oldKey)),
                  "is not signed by any key the keyring");
    ASSERT_EQ(install(named("TARQ-OS-tool-3.pkg", 3, "3", newKey)).status, 0);
    // The old key, gone from the keyring, cannot bring its keyring back.
    expectRefused(installKeyring(named("TARQ-OS-keyring-1.pkg", 1, oldLine + newLine, oldKey), {}),
                  "is not signed by any key the keyring");

    // The revocation list, delivered the same way: one that would revoke
    // every key left is refused.
    const std::string revoked = dir.write("revoked", "");
    const std::string revokedState = (dir.path() / "state" / "revoked.state").string();
    const auto installRevocations = [&](const Release& r) {
        return fixture::runProgram(
            MV_INSTALL_BINARY,
            {"install", "-k", keyring, "-r", revoked, "-s", revokedState, "--kind", "revocations",
             "--first-install", "--replace-existing", "--series", "TARQ-OS-revoked-*.pkg",
             r.envelope, r.package, revoked});
    };
    expectRefused(installRevocations(named("TARQ-OS-revoked-1.pkg", 1, newLine, newKey)),
                  "is not a revocation list this program can install");
    const Outcome revoking = installRevocations(named("TARQ-OS-revoked-1.pkg", 1, oldLine, newKey));
    ASSERT_EQ(revoking.status, 0) << revoking.err;
    EXPECT_EQ(slurp(revoked), oldLine);
}

// The rotation of the man page through the shipped programs: every
// release, the keyring releases among them, signed by manifest-sign and
// installed by manifest-install, with --volg next throughout from one
// series ledger, which the new key joins by `manifest-sign adopt`.
TEST_F(Series, TheManPagesRotationRunsThroughTheShippedPrograms) {
    const auto keygen = [&](const std::string& name) {
        const std::string secret = (dir.path() / name).string();
        const Outcome made = fixture::runSigner({"keygen", "-s", secret, "--unencrypted"});
        EXPECT_EQ(made.status, 0) << made.err;
        return std::pair{secret, made.out.substr(0, 43)};
    };
    const auto [oldSecret, oldPublic] = keygen("old.sec");
    const auto [newSecret, newPublic] = keygen("new.sec");
    const std::string oldLine = oldPublic + " release key 2026\n";
    const std::string newLine = newPublic + " release key 2027\n";
    dir.write("keyring", oldLine);
    fs::create_directories(dir.path() / "dist");
    const std::string ledger = oldSecret + ".ledger";
    // Signs `naam` holding `content` with `secret` as the series' next
    // release, which must be `volg`; its path.
    const auto publish = [&](const std::string& secret, const std::string& naam,
                             const std::string& content, int volg) {
        const std::string package = dir.write("dist/" + naam, content);
        const Outcome signing = fixture::runSigner(
            {"sign", "-s", secret, "--ledger", ledger, "--package", package, "--volg", "next",
             "--geldig-tot", "+30d", "-o", package + ".envelope"});
        EXPECT_EQ(signing.status, 0) << signing.err;
        EXPECT_NE(signing.err.find("signed " + naam + " volg " + std::to_string(volg) + " "),
                  std::string::npos)
            << signing.err;
        return package;
    };
    const auto install = [&](const std::string& package, const std::string& stateName,
                             const std::string& target, std::vector<std::string> extra) {
        std::vector<std::string> args = {"install", "-k", keyring, "-s",
                                         (dir.path() / "state" / stateName).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {package + ".envelope", package, target});
        return fixture::runProgram(MV_INSTALL_BINARY, args);
    };
    const std::vector<std::string> firstKeyring = {"--kind",          "keyring",
                                                   "--first-install", "--replace-existing",
                                                   "--series",        "TARQ-OS-keyring-*.pkg"};
    const std::vector<std::string> laterKeyring = {"--kind", "keyring"};

    // Old key only: a tool release, then the keyring that lists both.
    const Outcome tool1 = install(publish(oldSecret, "TARQ-OS-tool-1.pkg", "1", 1), "tool.state",
                                  destination, {"--first-install", "--series", toolSeries});
    ASSERT_EQ(tool1.status, 0) << tool1.err;
    const Outcome both = install(publish(oldSecret, "TARQ-OS-keyring-1.pkg", oldLine + newLine, 2),
                                 "keyring.state", keyring, firstKeyring);
    ASSERT_EQ(both.status, 0) << both.err;

    // Both: the new key joins the series and signs, continuing the sequence.
    const Outcome adopted = fixture::runSigner({"adopt", "--ledger", ledger, "--key", newPublic});
    ASSERT_EQ(adopted.status, 0) << adopted.err;
    const Outcome tool2 =
        install(publish(newSecret, "TARQ-OS-tool-2.pkg", "2", 3), "tool.state", destination, {});
    ASSERT_EQ(tool2.status, 0) << tool2.err;
    EXPECT_NE(tool2.out.find("signed by 'release key 2027'"), std::string::npos) << tool2.out;

    // New key only.
    const Outcome newOnly = install(publish(newSecret, "TARQ-OS-keyring-2.pkg", newLine, 4),
                                    "keyring.state", keyring, laterKeyring);
    ASSERT_EQ(newOnly.status, 0) << newOnly.err;
    EXPECT_EQ(slurp(keyring), newLine);
    expectRefused(
        install(publish(oldSecret, "TARQ-OS-tool-3.pkg", "old", 5), "tool.state", destination, {}),
        "is not signed by any key the keyring");
    const Outcome tool3 =
        install(publish(newSecret, "TARQ-OS-tool-3.pkg", "3", 6), "tool.state", destination, {});
    ASSERT_EQ(tool3.status, 0) << tool3.err;
    EXPECT_EQ(slurp(destination), "3");
}

}  // namespace
}  // namespace installtest
