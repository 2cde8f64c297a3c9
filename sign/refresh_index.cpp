// manifest-sign refresh-index: the day's signature on the current release
// index, by an online key, on a machine that holds only that key, the
// index and its envelopes (and the release keys' public halves): no
// release key, no ledger of the series. The release keys signed the index
// when it was made; this signs the same release again (the same payload,
// naam, sha256 and volg) with a geldig_tot one day ahead, so a mirror
// serving yesterday's index freezes nobody for long while the release keys
// stay offline. Consumers let the online key sign nothing else by its scope
// in their keyring (scope=TARQ-OS-index.pkg).
//
// Before it signs it checks that the index file is an index, that its
// SHA-256 and naam are those the release keys' envelopes carry (which must
// agree), and that no listed volg is above the index's own. It never takes
// a volg of its own: the volg is the release keys'. The online key's own
// ledger records each signature, so this machine never signs a lower volg
// than before (an older index replayed to it) nor another index under a
// volg it signed.
#include <unistd.h>

#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/listing.hpp"
#include "core/manifest.hpp"
#include "sign/agent.hpp"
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

std::vector<std::string> releaseKeysOf(const cli::Options& options) {
    std::vector<std::string> keys;
    for (const auto& key : options.all("release-key")) {
        keys.push_back(publicKeyArgument(key).text());
    }
    if (keys.empty()) {
        throw UsageError(
            "give the keys whose envelope of the index to follow with --release-key "
            "PUBKEY (once or more)");
    }
    return keys;
}

// The index as the release keys signed it, checked against the file.
SignedRelease signedIndex(int directoryFd, const std::string& directory, const std::string& naam,
                          const std::vector<std::string>& releaseKeys) {
    const std::string shown = cli::pathIn(directory, naam);
    const auto byRelease = envelopesByRelease(cli::entriesIn(directoryFd, directory));
    const auto found = byRelease.find(naam);
    if (found == byRelease.end()) {
        throw Failure("no envelope of the index " + quote(shown) + " to sign again");
    }
    SignedRelease release = signedRelease(directoryFd, directory, naam, found->second, releaseKeys,
                                          "given with --release-key");
    const auto fd = openIndexIn(directoryFd, naam, shown);
    if (!fd) throw Failure("there is no index " + quote(shown) + " to sign again");
    // The digest first: a file that is not the index the release keys
    // signed is named as such, whatever its lines say.
    const std::string sha256 = cli::sha256OfDescriptor(fd->get(), "index " + quote(shown));
    if (sha256 != release.manifest.sha256) {
        throw Failure("the index " + quote(shown) + " has SHA-256 " + sha256 + ", but " +
                      quote(cli::pathIn(directory, release.latestEnvelope)) + " says " +
                      release.manifest.sha256 +
                      ": this is not the index the release keys signed; nothing was signed");
    }
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) {
        throw Failure(cli::withErrno("cannot read the index " + quote(shown)));
    }
    const IndexFile file = readIndexFile(fd->get(), shown);
    for (const auto& entry : file.entries) {
        if (entry.volg > release.manifest.volg) {
            throw Failure("the index " + quote(shown) + " lists " + entry.naam + " under volg " +
                          std::to_string(entry.volg) + ", above its own volg " +
                          std::to_string(release.manifest.volg));
        }
    }
    return release;
}

int refreshIndex(const cli::Options& options) {
    requireOneKeySource(options);
    const std::string& naam = options.required("naam");
    if (!mv::naamFits(naam)) refuseNaam(naam);
    const auto releaseKeys = releaseKeysOf(options);
    const std::string& directory = options.required("out-dir");
    const std::int64_t now = nowSeconds();
    const std::string* lifetime = options.optional("geldig-tot");
    const std::int64_t geldigTot = parseGeldigTot(lifetime ? *lifetime : defaultIndexLifetime, now);
    requireLastingValidity(geldigTot, now, options.has("allow-expired"), "--geldig-tot");
    SeriesRun run(options);
    const mv::Descriptor directoryFd = cli::openDirectory(directory, "directory");
    requirePlaceable(directoryFd.get(), directory, naam, run.publicKeys,
                     inputsOf(options, {{run.ledgerPath, "ledger"}}));
    const SignedRelease index = signedIndex(directoryFd.get(), directory, naam, releaseKeys);
    const std::vector<Signed> items = {{naam, index.manifest.sha256}};
    // The volg is the release keys' choice: a new index is welcome here, an
    // older one (even one this key signed before: fresh signatures on it
    // would let a mirror hold back those that have not seen the newer one)
    // or another under a volg already signed is not.
    if (index.manifest.volg < run.ledger.highestVolg()) {
        throw Failure("the index " + quote(cli::pathIn(directory, naam)) + " has volg " +
                      std::to_string(index.manifest.volg) + ", older than volg " +
                      std::to_string(run.ledger.highestVolg()) + ", which this key signed (" +
                      quote(run.ledgerPath) +
                      "): an older index offered again is never signed again; upload the "
                      "current one");
    }
    run.ledger.requireAllowed(index.manifest.volg, items, true);
    const auto keys = signingKeys(options, run.publicKeys);
    const std::string payload = withGeldigTot(index.payload, geldigTot);
    mv::Manifest manifest = validManifest(payload);
    const std::string envelope = makeEnvelope(payload, *keys.front());
    const OtherKeys others = {releaseKeys, "given with --release-key"};
    requireKnownEnvelopes(directoryFd.get(), directory, {manifest}, run.publicKeys, others);
    run.record(manifest.volg, items, nowSeconds());
    writeEnvelopes(options, directoryFd.get(), directory, {manifest}, run.publicKeys, others,
                   {{envelope}});
    return 0;
}

}  // namespace

const cli::Command refreshIndexCommand{
    "refresh-index",
    {secretKeyOption,
     passphraseFileOption,
     sshAgentOption,
     helpOption,
     ledgerOption,
     allowExpiredOption,
     quietOption,
     newSeriesOption,
     {"out-dir", 0, true},
     {"naam", 0, true},
     {"release-key", 0, true, true},
     {"geldig-tot", 0, true}},
    0,
    "usage: manifest-sign refresh-index (-s SECRET_FILE [--passphrase-file F] | --ssh-agent\n"
    "         PUBKEY) --release-key PUBKEY... --out-dir DIR --naam NAAM [--geldig-tot TIME]\n"
    "         [--allow-expired] [--ledger FILE] [--new-series] [-q | --quiet]\n"
    "Signs the release index DIR/NAAM again with an online key, valid for one day unless\n"
    "--geldig-tot TIME: the same payload, naam, sha256 and volg as the envelopes the\n"
    "release keys (--release-key, the public keys only) made of it, checked against the\n"
    "file; written to DIR/NAAM.KEY.envelope. No release key and no ledger of the series\n"
    "is needed; the online key's own ledger (SECRET_FILE.ledger, or FILE of --ledger)\n"
    "records each signature and refuses an older index than one signed before. Run it\n"
    "daily; consumers let the key sign nothing else by its scope in their keyring.\n",
    refreshIndex};

}  // namespace sign
