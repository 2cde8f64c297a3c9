// manifest-sign countersign: adds the run's keys' signatures to releases a
// series already signed, in a directory laid out as --out-dir writes it,
// under their recorded volg and with nothing else changed: the same
// payload, its geldig_tot too unless --geldig-tot says otherwise. This is
// how a new key comes to sign everything still published when the
// publisher's key is rotated, so that machines that trust only the new key
// take what was released before.
//
// Each release is judged as the index judges it: its envelopes by keys of
// the series, agreeing, recorded in the ledger with exactly their naam,
// sha256 and volg. An envelope no key of the series made is left alone,
// except one under the release's first name (NAME.envelope) that carries
// the release itself: the run is refused, naming it (sign/release_files.hpp).
// --geldig-tot never extends a release index's lifetime.
#include <map>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/listing.hpp"
#include "core/manifest.hpp"
#include "sign/commands.hpp"
#include "sign/index_file.hpp"
#include "sign/keysource.hpp"
#include "sign/ledger.hpp"
#include "sign/release_files.hpp"
#include "sign/signing.hpp"
#include "sign/times.hpp"

namespace sign {
namespace {

using cli::Failure;
using cli::quote;
using cli::UsageError;

// --naam NAAM... or --all, and a valid --geldig-tot when given.
void requireSelection(const cli::Options& options) {
    if (options.has("naam") == options.has("all")) {
        throw UsageError(
            "give the releases to countersign with --naam NAAM (once or more), or "
            "--all for every release of --out-dir");
    }
    for (const auto& naam : options.all("naam")) {
        if (!mv::naamFits(naam)) refuseNaam(naam);
    }
}

// The releases the run countersigns, each as the series' envelopes show it.
// With --all, one whose every envelope has expired is passed over (and
// said so): it is no longer published. A release named with --naam must be
// there and unexpired.
std::vector<SignedRelease> selectedReleases(const cli::Options& options, int directoryFd,
                                            const std::string& directory, const Ledger& ledger,
                                            std::int64_t now) {
    const auto byRelease = envelopesByRelease(cli::entriesIn(directoryFd, directory));
    const bool all = options.has("all");
    std::vector<std::string> names;
    if (all) {
        for (const auto& [naam, files] : byRelease) names.push_back(naam);
    } else {
        names = options.all("naam");
    }
    std::vector<SignedRelease> releases;
    std::vector<cli::IndexEntry> entries;
    for (const auto& naam : names) {
        const auto found = byRelease.find(naam);
        if (found == byRelease.end()) {
            throw Failure("no envelope of " + quote(naam) + " in " + quote(directory));
        }
        SignedRelease release = signedRelease(directoryFd, directory, naam, found->second,
                                              ledger.keyTexts(), "of the series");
        const auto& manifest = release.manifest;
        if (manifest.geldig_tot <= now) {
            const std::string expired = quote(naam) + " expired at " +
                                        utcText(manifest.geldig_tot) + " (every envelope of it)";
            if (!all) {
                throw Failure(expired + ": sign it again under volg " +
                              std::to_string(manifest.volg) + " rather than countersign it");
            }
            if (!options.has("quiet")) {
                cli::reportProblem("manifest-sign", "passed over " + expired);
            }
            continue;
        }
        entries.push_back({naam, manifest.sha256, manifest.volg, manifest.grootte});
        releases.push_back(std::move(release));
    }
    // A release the ledger does not record is not the series': either a
    // stranger in the directory, or the wrong ledger.
    ledger.requireRecorded(entries);
    return releases;
}

// The geldig_tot a release's new envelope carries under --geldig-tot
// `geldigTot`. A release index keeps its own lifetime (index and
// refresh-index give it one, a day by default): it is never extended here,
// or a mirror could replay that index for as long as the packages last.
std::int64_t lifetimeOf(const cli::Options& options, int directoryFd, const std::string& directory,
                        const SignedRelease& release, std::int64_t geldigTot) {
    const std::string& naam = release.manifest.naam;
    const std::int64_t own = release.manifest.geldig_tot;
    if (geldigTot <= own || !holdsAnIndex(directoryFd, naam, cli::pathIn(directory, naam))) {
        return geldigTot;
    }
    if (!options.has("quiet")) {
        cli::reportProblem("manifest-sign", "the release index " + quote(naam) +
                                                " keeps its geldig_tot " + cli::shownTime(own) +
                                                ": --geldig-tot never extends an index (index "
                                                "--resign and refresh-index give it its lifetime)");
    }
    return own;
}

int countersign(const cli::Options& options) {
    requireKeySources(options);
    requireSelection(options);
    const std::string& directory = options.required("out-dir");
    const std::int64_t now = nowSeconds();
    std::optional<std::int64_t> geldigTot;
    if (const auto* given = options.optional("geldig-tot")) {
        geldigTot = parseGeldigTot(*given, now);
        requireLastingValidity(*geldigTot, now, options.has("allow-expired"), "--geldig-tot");
    }
    SeriesRun run(options);
    if (!run.ledger.holdsSeries()) {
        throw Failure("the ledger " + quote(run.ledgerPath) +
                      " holds no series: countersign adds signatures to what a series signed; "
                      "give the series' ledger with --ledger FILE");
    }
    const mv::Descriptor directoryFd = cli::openDirectory(directory, "directory");
    const auto releases = selectedReleases(options, directoryFd.get(), directory, run.ledger, now);
    const auto inputs = inputsOf(options, {{run.ledgerPath, "ledger"}});
    for (const auto& release : releases) {
        requirePlaceable(directoryFd.get(), directory, release.manifest.naam, run.publicKeys,
                         inputs);
    }
    if (releases.empty()) return 0;
    const auto keys = signingKeys(options, run.publicKeys);
    std::vector<mv::Manifest> manifests;
    std::vector<std::pair<std::int64_t, Signed>> recorded;
    std::vector<std::vector<std::string>> envelopes(keys.size());
    for (const auto& release : releases) {
        std::string payload = release.payload;
        if (geldigTot) {
            payload = withGeldigTot(
                payload, lifetimeOf(options, directoryFd.get(), directory, release, *geldigTot));
        }
        manifests.push_back(validManifest(payload));
        recorded.push_back(
            {release.manifest.volg, {release.manifest.naam, release.manifest.sha256}});
        for (std::size_t k = 0; k < keys.size(); ++k) {
            envelopes[k].push_back(makeEnvelope(payload, *keys[k]));
        }
    }
    const OtherKeys others = run.seriesKeys();
    requireKnownEnvelopes(directoryFd.get(), directory, manifests, run.publicKeys, others);
    run.record(recorded, nowSeconds());
    writeEnvelopes(options, directoryFd.get(), directory, manifests, run.publicKeys, others,
                   envelopes);
    return 0;
}

}  // namespace

const cli::Command countersignCommand{
    "countersign",
    {secretKeysOption,
     passphraseFilesOption,
     sshAgentsOption,
     helpOption,
     ledgerOption,
     allowExpiredOption,
     quietOption,
     {"out-dir", 0, true},
     {"naam", 0, true, true},
     {"all", 0, false},
     {"geldig-tot", 0, true}},
    0,
    "usage: manifest-sign countersign (-s SECRET_FILE [--passphrase-file F] | --ssh-agent\n"
    "         PUBKEY)... --out-dir DIR (--naam NAAM... | --all) [--geldig-tot TIME]\n"
    "         [--allow-expired] [--ledger FILE] [-q | --quiet]\n"
    "Adds each key's signature to releases the series signed before, in DIR (as --out-dir\n"
    "writes it): the release NAAM, or with --all every release of DIR still valid. Each\n"
    "release's envelopes by keys of the series must agree and be recorded in the ledger;\n"
    "the new envelope carries the same payload, under the same volg and geldig_tot\n"
    "(unless --geldig-tot TIME, which never extends a release index's), and goes to\n"
    "DIR/NAAM.KEY.envelope beside the others (DIR/NAAM.envelope when that is the key's\n"
    "own). Every signature is recorded in the ledger. Used when a key is rotated: the new\n"
    "key countersigns what is published, so machines that trust only the new key take it.\n",
    countersign};

}  // namespace sign
