// manifest-sign index: the release index of an --out-dir (docs/index.md),
// written and signed as a package of its own, or signed again as it is.
//
// A new index lists every NAME.envelope in the directory, each verified
// under the series' keys, for NAME, unexpired, and recorded in the ledger
// with exactly its sha256 and volg: an index never vouches for what the
// series did not sign. Its volg is the series' next (it follows every
// release it lists), unless it is the same list as the latest index: then
// it is that volg again, so running the command twice, or after a crash,
// makes the same index. --resign takes the index file as it is, one
// signature, no package hashed: only while the directory's envelopes are
// still what it lists. Its naam is its own: never a name the series signed
// a package under.
//
// Each line gives the package's size (grootte) from its envelope. An
// envelope signed before the signer wrote grootte has none: the size is
// then taken from the package beside it in the directory, hashed, and only
// when its SHA-256 is the envelope's, so an index never lists a size the
// series did not sign bytes for.
//
// Unless --no-supplement, the index gets a supplement that names each
// listed release's envelopes (their keys and SHA-256s), written under its
// SHA-256 (by-hash/SHA256/HEX), whose SHA-256 and size the index's envelopes
// carry: consumers then ask for exactly the envelopes there are. With
// --by-hash, every file the index names is written under its SHA-256 too
// (the index, each package beside its envelope, each envelope), and the
// index's envelopes say so ("indeling": "by-hash"): each is durable before
// the index and its envelopes are written, so a mirror copied in that order
// never shows a name that the index it serves does not mean
// (docs/publisher.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cli/batch_writer.hpp"
#include "cli/command.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/listing.hpp"
#include "cli/opening.hpp"
#include "cli/release_index.hpp"
#include "cli/temporaries.hpp"
#include "core/envelope.hpp"
#include "core/file.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"
#include "core/verify.hpp"
#include "sign/commands.hpp"
#include "sign/index_file.hpp"
#include "sign/io.hpp"
#include "sign/keysource.hpp"
#include "sign/ledger.hpp"
#include "sign/release_files.hpp"
#include "sign/signing.hpp"
#include "sign/times.hpp"

namespace sign {

using cli::Failure;
using cli::quote;

namespace {

constexpr std::string_view envelopeSuffix = ".envelope";

}  // namespace

std::optional<mv::Descriptor> openIndexIn(int directoryFd, const std::string& naam,
                                          const std::string& shown) {
    mv::Descriptor fd(::openat(directoryFd, naam.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        throw Failure(cli::withErrno("cannot open the index " + quote(shown)));
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw Failure("the index " + quote(shown) + " is not a regular file; it is never replaced");
    }
    return fd;
}

IndexFile readIndexFile(int fd, const std::string& shown) {
    IndexFile file;
    cli::IndexReader reader(quote(shown),
                            [&](const cli::IndexEntry& entry) { file.entries.push_back(entry); });
    file.sha256 = cli::sha256OfDescriptor(fd, "index " + quote(shown), [&](std::string_view bytes) {
        file.bytes += static_cast<std::int64_t>(bytes.size());
        reader.feed(bytes);
    });
    reader.finish();
    return file;
}

namespace {

// Whether the open file begins as a release index does.
bool beginsAsAnIndex(int fd, const std::string& shown) {
    static_assert(cli::indexHeader.size() == cli::indexHeaderVersion1.size());
    char head[cli::indexHeader.size() + 1];
    const std::size_t got = cli::readSome(fd, head, sizeof head, "index " + quote(shown));
    const std::string_view start(head, got);
    return start == std::string(cli::indexHeader) + "\n" ||
           start == std::string(cli::indexHeaderVersion1) + "\n";
}

}  // namespace

bool holdsAnIndex(int directoryFd, const std::string& naam, const std::string& shown) {
    const mv::Descriptor fd(
        ::openat(directoryFd, naam.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    return fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
           beginsAsAnIndex(fd.get(), shown);
}

namespace {

// An existing file where the index goes is replaced only when it is an
// index: anything else there is the user's, and never destroyed.
void requireIndexReplaceable(int directoryFd, const std::string& naam, const std::string& shown) {
    const auto fd = openIndexIn(directoryFd, naam, shown);
    if (fd && !beginsAsAnIndex(fd->get(), shown)) {
        throw Failure("the output " + quote(shown) +
                      " exists and is not a release index; it is never replaced");
    }
}

// --naam names the index's own file, never a package's: an index written
// under a release's naam would replace that release's envelope (where
// envelopes are kept apart from packages) with a signed index under a new,
// higher volg, and consumers would install the index as the package. So
// once the series signed NAAM, or an envelope stands under NAAM.envelope,
// the directory must hold the index signed under NAAM before: DIR/NAAM an
// index whose sha256 the ledger records for NAAM.
void requireOwnIndexNaam(int directoryFd, const std::string& naam, const std::string& shown,
                         const Ledger& ledger) {
    const auto signedBefore = ledger.latestOf(naam);
    struct stat envelope;
    const std::string envelopeName = naam + std::string(envelopeSuffix);
    const bool enveloped =
        ::fstatat(directoryFd, envelopeName.c_str(), &envelope, AT_SYMLINK_NOFOLLOW) == 0;
    if (!signedBefore && !enveloped) return;  // a new index
    const auto fd = openIndexIn(directoryFd, naam, shown);
    std::optional<std::string> sha256;
    if (fd && beginsAsAnIndex(fd->get(), shown) && ::lseek(fd->get(), 0, SEEK_SET) == 0) {
        sha256 = cli::sha256OfDescriptor(fd->get(), "index " + quote(shown));
    }
    if (sha256 && ledger.latestOf(naam, *sha256)) return;  // the index, signed before
    const std::string mend =
        ": --naam names the index's own file (e.g. TARQ-OS-index.pkg), never a package's";
    if (signedBefore) {
        throw Failure("the series signed " + quote(naam) + " before (volg " +
                      std::to_string(signedBefore->volg) + ", ledger line " +
                      std::to_string(signedBefore->line) + "), and " + quote(shown) +
                      " is not an index it signed under that name" + mend +
                      "; if it is the series' index and the directory lost it, put its last "
                      "index file back into the directory first");
    }
    throw Failure(quote(shown + std::string(envelopeSuffix)) +
                  " is an envelope this series never signed as an index under that name; it "
                  "is not replaced" +
                  mend);
}

// The size of the package an envelope without grootte was signed for: the
// file `naam` beside it, when its SHA-256 is the envelope's.
std::int64_t sizeFromPackage(int directoryFd, const std::string& directory,
                             const mv::Manifest& manifest, const std::string& shownEnvelope) {
    const std::string shown = quote(cli::pathIn(directory, manifest.naam));
    const std::string mend =
        ": sign the package again with this manifest-sign (its envelope then gives grootte), "
        "or put the package beside its envelope";
    struct stat info;
    if (::fstatat(directoryFd, manifest.naam.c_str(), &info, 0) != 0) {
        throw Failure(shownEnvelope + " gives no grootte (the package's size), and there is no " +
                      shown + mend);
    }
    const auto fd = cli::openInDirectory(directoryFd, directory, manifest.naam, "package");
    std::int64_t bytes = 0;
    const std::string sha256 = cli::sha256OfDescriptor(
        fd.get(), "package " + shown,
        [&](std::string_view piece) { bytes += static_cast<std::int64_t>(piece.size()); });
    if (sha256 != manifest.sha256) {
        throw Failure(shownEnvelope + " gives no grootte (the package's size), and " + shown +
                      " has SHA-256 " + sha256 + ", not the envelope's " + manifest.sha256 + mend);
    }
    return bytes;
}

// The entry each release of the directory gives (its envelopes, NAME.envelope
// and NAME.KEY.envelope, those of the series' keys agreeing), sorted by naam;
// the index's own envelopes left out.
std::vector<cli::IndexEntry> listedEnvelopes(int directoryFd, const std::string& directory,
                                             const std::string& own, const Ledger& ledger,
                                             std::int64_t now) {
    const auto keys = ledger.keyTexts();
    if (keys.empty()) throw Failure("the series has signed nothing yet: sign its releases first");
    std::vector<cli::IndexEntry> entries;
    const auto files = cli::entriesIn(directoryFd, directory);
    for (const auto& [naam, names] : envelopesByRelease(files, own)) {
        const SignedRelease release =
            signedRelease(directoryFd, directory, naam, names, keys, "of the series");
        const auto& manifest = release.manifest;
        const std::string shown =
            "envelope " + quote(cli::pathIn(directory, release.latestEnvelope));
        if (manifest.geldig_tot <= now) {
            throw Failure(shown + " expired at " + utcText(manifest.geldig_tot) +
                          ": sign it again or remove it before the index lists it");
        }
        if (const auto problem = mv::grootteProblem(manifest); !problem.empty()) {
            throw Failure(shown + ": " + problem + "; sign it again");
        }
        const std::int64_t grootte = manifest.grootte
                                         ? *manifest.grootte
                                         : sizeFromPackage(directoryFd, directory, manifest, shown);
        entries.push_back({naam, manifest.sha256, manifest.volg, grootte});
    }
    ledger.requireRecorded(entries);
    return entries;  // sorted: by the release's name, a map's order
}

// --resign signs the index as it is: only while it still lists exactly what
// the directory holds. A stale list signed again would pass its refusal on
// to every consumer ("does not list ..."); the publisher hears of it here.
void requireListStillHolds(const std::vector<cli::IndexEntry>& listed,
                           const std::vector<cli::IndexEntry>& now, const std::string& directory,
                           const std::string& shown) {
    const std::string mend =
        "; make the index again without --resign, from the directory as it "
        "is now";
    auto in = listed.begin();
    auto there = now.begin();
    for (; in != listed.end() || there != now.end(); ++in, ++there) {
        if (there == now.end() || (in != listed.end() && in->naam < there->naam)) {
            throw Failure("the index " + quote(shown) + " lists " + quote(in->naam) +
                          ", whose envelope is no longer in " + quote(directory) + mend);
        }
        if (in == listed.end() || there->naam < in->naam) {
            throw Failure(quote(cli::pathIn(directory, there->naam + std::string(envelopeSuffix))) +
                          " is not listed in the index " + quote(shown) + mend);
        }
        if (in->sha256 != there->sha256 || in->volg != there->volg) {
            throw Failure("the index " + quote(shown) + " lists " + quote(in->naam) +
                          " with sha256 " + in->sha256 + " under volg " + std::to_string(in->volg) +
                          ", and its envelope now says sha256 " + there->sha256 + " under volg " +
                          std::to_string(there->volg) + mend);
        }
    }
}

std::string indexText(const std::vector<cli::IndexEntry>& entries) {
    std::string text = std::string(cli::indexHeader) + "\n";
    for (const auto& entry : entries) text += cli::indexLine(entry);
    return text;
}

// The open directory DIR/by-hash/SHA256, made (0755 less the umask) where
// missing; never through a link.
mv::Descriptor openByHash(int directoryFd, const std::string& directory) {
    mv::Descriptor at(::dup(directoryFd));
    std::string shown = directory;
    for (const auto& part : mv::splitAt(cli::byHashDirectory, '/')) {
        const std::string name(part);
        shown = cli::pathIn(shown, name);
        if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            throw Failure(cli::withErrno("cannot make the directory " + quote(shown)));
        }
        mv::Descriptor next(
            ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            throw Failure(cli::withErrno("cannot open the directory " + quote(shown) +
                                         " (it must be a directory, not a symbolic link)"));
        }
        at = std::move(next);
    }
    return at;
}

// Whether the by-hash directory holds `sha256` as a regular file (of `bytes`
// bytes, when given): written by an earlier run, it is never written again.
bool heldByHash(int byHashFd, const std::string& sha256, std::optional<std::int64_t> bytes) {
    struct stat info;
    return ::fstatat(byHashFd, sha256.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && (!bytes || info.st_size == *bytes);
}

// The file `name` of the directory copied to by-hash/SHA256/`sha256` while
// it is hashed, made durable and named only when its bytes are `sha256`
// (the directory is synced by the caller); whether it was. A file absent,
// or other bytes than the index lists, gets no such name: consumers then
// take it under its own name, and judge it as before.
bool copyByHash(int directoryFd, const std::string& directory, int byHashFd,
                const std::string& byHashShown, const std::string& name,
                const std::string& sha256) {
    struct stat info;
    if (::fstatat(directoryFd, name.c_str(), &info, 0) != 0) return false;
    const auto from = cli::openInDirectory(directoryFd, directory, name, "package");
    cli::TemporaryFileAt copy(byHashFd, byHashShown, ".manifest-new-");
    const std::string got = cli::sha256OfDescriptor(from.get(), quote(cli::pathIn(directory, name)),
                                                    copy.fd(), copy.shownName());
    if (got != sha256) return false;
    copy.finish(cli::publicFileMode());
    copy.renameTo(sha256);
    return true;
}

// The supplement's SHA-256 and size, for the index's envelopes.
struct Supplement {
    std::string sha256;
    std::int64_t bytes = 0;
    bool byHash = false;  // every file the index names is under its SHA-256 too
};

// Writes the supplement of the index `naam`, listing `listed`, under its
// SHA-256, and with `everything` (--by-hash) the rest of the directory's
// by-hash layout: every package beside its envelope, every envelope of a
// listed release, the index (whose text is `indexText`; empty with
// --resign: the file DIR/NAAM, `indexSha256`, is copied). Each durable, the
// directory synced, before the caller writes the index and its envelopes.
Supplement writeByHash(int directoryFd, const std::string& directory, const std::string& naam,
                       const std::string& indexText, const std::string& indexSha256,
                       const std::vector<cli::IndexEntry>& listed, bool everything) {
    const mv::Descriptor byHash = openByHash(directoryFd, directory);
    const std::string byHashShown = cli::pathIn(directory, std::string(cli::byHashDirectory));
    cli::removeStaleTemporaries(byHash.get(), ".manifest-new-");
    const auto releases = envelopesByRelease(cli::entriesIn(directoryFd, directory), naam);
    std::map<std::string, std::string> small;  // what is written below, by SHA-256
    const auto add = [&](std::string content, bool write) {
        std::string sha256 = cli::sha256OfText(content);
        if (write && !heldByHash(byHash.get(), sha256, static_cast<std::int64_t>(content.size()))) {
            small.emplace(sha256, std::move(content));
        }
        return sha256;
    };
    std::string supplement = std::string(cli::supplementHeader) + "\n";
    for (const auto& entry : listed) {
        if (everything && !heldByHash(byHash.get(), entry.sha256, entry.grootte)) {
            copyByHash(directoryFd, directory, byHash.get(), byHashShown, entry.naam, entry.sha256);
        }
        const auto found = releases.find(entry.naam);
        if (found == releases.end()) continue;
        cli::SupplementEntry line{entry.naam, "", {}};
        for (const auto& name : found->second) {
            const auto parts = cli::envelopeNameParts(name);
            if (!parts) continue;
            const auto fd = cli::openInDirectory(directoryFd, directory, name, "envelope");
            std::string bytes(mv::maxEnvelopeBytes + 1, '\0');
            bytes.resize(cli::readSome(fd.get(), bytes.data(), bytes.size(),
                                       quote(cli::pathIn(directory, name))));
            if (bytes.size() > mv::maxEnvelopeBytes) continue;  // never a consumer's envelope
            const std::string sha256 = add(std::move(bytes), everything);
            if (parts->key.empty()) {
                line.firstEnvelope = sha256;
            } else {
                line.keyEnvelopes.emplace_back(parts->key, sha256);
            }
        }
        // A release without NAME.envelope, or with more envelopes than a
        // line lists, is left out: consumers ask for its envelopes by name.
        if (line.firstEnvelope.empty() || line.keyEnvelopes.size() > cli::maxSupplementKeys) {
            continue;
        }
        supplement += cli::supplementLine(line);
    }
    if (everything && indexText.empty()) {
        if (!heldByHash(byHash.get(), indexSha256, std::nullopt) &&
            !copyByHash(directoryFd, directory, byHash.get(), byHashShown, naam, indexSha256)) {
            throw Failure("the index " + quote(cli::pathIn(directory, naam)) +
                          " changed while it was signed again; run the command again");
        }
    } else if (everything) {
        add(indexText, true);
    }
    const Supplement written{add(supplement, true), static_cast<std::int64_t>(supplement.size()),
                             everything};
    std::vector<cli::NamedContent> files;
    for (const auto& [sha256, content] : small) files.push_back({sha256, content});
    cli::replaceFilesInDirectory(byHash.get(), byHashShown, files);
    cli::syncDirectory(byHash.get(), byHashShown);
    return written;
}

// The index's payload, naming its supplement when there is one.
std::string indexPayload(const mv::Manifest& fields, const std::optional<Supplement>& supplement) {
    std::string payload = manifestPayload(fields);
    if (!supplement) return payload;
    auto json = nlohmann::ordered_json::parse(payload);
    json["bijlage"] = supplement->sha256;
    json["bijlage_grootte"] = supplement->bytes;
    if (supplement->byHash) json["indeling"] = "by-hash";
    payload = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    validManifest(payload);
    return payload;
}

// The volg of the index: the latest index's, when this is the same list
// (signed again); else --volg, or the series' next. Never below a volg it
// lists. An earlier list coming back (a package withdrawn again) is a new
// index under a new volg: consumers that took the later one must take it.
struct IndexVolg {
    std::int64_t volg = 0;
    bool same = false;  // the latest index again
};

IndexVolg indexVolg(const cli::Options& options, const Ledger& ledger, const std::string& naam,
                    const IndexFile& file, bool resign, const std::string& shown) {
    const auto latest = ledger.latestOf(naam);
    const bool same = latest && latest->sha256 == file.sha256;
    if (resign && !same) {
        throw Failure("the index " + quote(shown) + " (sha256 " + file.sha256 +
                      ") is not the series' latest index in the ledger " + quote(ledger.path()) +
                      ": make it without --resign (or give the series' ledger with --ledger "
                      "FILE)");
    }
    const auto requested = options.has("volg") ? requestedVolg(options) : std::nullopt;
    const std::int64_t volg = same ? latest->volg : requested ? *requested : ledger.nextVolg();
    if (requested && *requested != volg) {
        throw Failure("the index " + quote(shown) + " was signed before under volg " +
                      std::to_string(volg) + ", not " + std::to_string(*requested));
    }
    for (const auto& entry : file.entries) {
        if (entry.volg > volg) {
            throw Failure("the index lists " + entry.naam + " under volg " +
                          std::to_string(entry.volg) + ", above its own volg " +
                          std::to_string(volg) + ": give a higher --volg or next");
        }
    }
    return {volg, same};
}

int signIndex(const cli::Options& options) {
    requireKeySources(options);
    const std::string& naam = options.required("naam");
    if (!mv::naamFits(naam)) refuseNaam(naam);
    const std::string& directory = options.required("out-dir");
    const bool resign = options.has("resign");
    if (options.has("volg")) requestedVolg(options);
    if (options.has("by-hash") && options.has("no-supplement")) {
        throw cli::UsageError(
            "--by-hash needs the supplement: give one of --by-hash and "
            "--no-supplement");
    }
    mv::Manifest fields;
    const std::int64_t now = nowSeconds();
    const std::string* lifetime = options.optional("geldig-tot");
    fields.geldig_tot = parseGeldigTot(lifetime ? *lifetime : defaultIndexLifetime, now);
    requireLastingValidity(fields.geldig_tot, now, options.has("allow-expired"), "--geldig-tot");
    SeriesRun run(options);
    cli::OutputDirectory output = cli::openOutputDirectory(directory);
    const mv::Descriptor& directoryFd = output.fd;
    const std::string shown = cli::pathIn(directory, naam);
    requirePlaceable(directoryFd.get(), directory, naam, run.publicKeys,
                     inputsOf(options, {{run.ledgerPath, "ledger"}}));
    requireOwnIndexNaam(directoryFd.get(), naam, shown, run.ledger);
    requireIndexReplaceable(directoryFd.get(), naam, shown);
    std::string text;
    IndexFile file;
    const auto listed = listedEnvelopes(directoryFd.get(), directory, naam, run.ledger, now);
    if (resign) {
        const auto fd = openIndexIn(directoryFd.get(), naam, shown);
        if (!fd) throw Failure("there is no index " + quote(shown) + " to sign again");
        file = readIndexFile(fd->get(), shown);
        requireListStillHolds(file.entries, listed, directory, shown);
    } else {
        file.entries = listed;
        text = indexText(file.entries);
        file.sha256 = cli::sha256OfText(text);
        file.bytes = static_cast<std::int64_t>(text.size());
    }
    fields.naam = naam;
    fields.sha256 = file.sha256;
    fields.grootte = file.bytes;
    const IndexVolg chosen = indexVolg(options, run.ledger, naam, file, resign, shown);
    fields.volg = chosen.volg;
    const std::vector<Signed> items = {{naam, file.sha256}};
    run.ledger.requireWithinStep(fields.volg, options.has("allow-volg-jump"));
    run.ledger.requireNamesAllowed(fields.volg, {naam});
    // An earlier list under a new volg is what the ledger calls a rollback;
    // for an index it is meant: the release went back to that list.
    run.ledger.requireAllowed(fields.volg, items, !chosen.same);
    const auto keys = signingKeys(options, run.publicKeys);
    std::optional<Supplement> supplement;
    if (!options.has("no-supplement")) {
        supplement = writeByHash(directoryFd.get(), directory, naam, text, file.sha256, listed,
                                 options.has("by-hash"));
    }
    const std::string payload = indexPayload(fields, supplement);
    std::vector<std::vector<std::string>> envelopes;
    for (const auto& key : keys) envelopes.push_back({makeEnvelope(payload, *key)});
    const OtherKeys others = run.seriesKeys();
    requireKnownEnvelopes(directoryFd.get(), directory, {fields}, run.publicKeys, others);
    run.record(fields.volg, items, nowSeconds());
    // The index before its envelopes: a crash between them leaves envelopes
    // that do not fit, which consumers refuse and a second run mends.
    if (!resign) cli::replaceFilesInDirectory(directoryFd.get(), directory, {{naam, text}});
    output.keep();
    writeEnvelopes(options, directoryFd.get(), directory, {fields}, run.publicKeys, others,
                   envelopes);
    return 0;
}

}  // namespace

const cli::Command indexCommand{
    "index",
    {secretKeysOption,
     passphraseFilesOption,
     sshAgentsOption,
     helpOption,
     ledgerOption,
     allowExpiredOption,
     allowVolgJumpOption,
     newSeriesOption,
     quietOption,
     {"out-dir", 0, true},
     {"naam", 0, true},
     {"volg", 0, true},
     {"geldig-tot", 0, true},
     {"resign", 0, false},
     {"by-hash", 0, false},
     {"no-supplement", 0, false}},
    0,
    "usage: manifest-sign index (-s SECRET_FILE [--passphrase-file F] | --ssh-agent PUBKEY)...\n"
    "         --out-dir DIR --naam NAAM [--volg (N | next)] [--geldig-tot TIME]\n"
    "         [--resign] [--allow-expired] [--allow-volg-jump] [--ledger FILE]\n"
    "         [--new-series] [--by-hash | --no-supplement] [-q | --quiet]\n"
    "Writes DIR/NAAM, the release index of DIR: one line 'NAAM SHA256 VOLG GROOTTE' for\n"
    "every release with envelopes in DIR (NAME.envelope, NAME.KEY.envelope; those of\n"
    "the series' keys agreeing, unexpired, and recorded in the ledger; GROOTTE, the\n"
    "size, from the envelope, or for an envelope without one from DIR/NAME when its\n"
    "SHA-256 is the envelope's), and signs it as a package with every key given:\n"
    "DIR/NAAM.envelope (NAAM.KEY.envelope for further keys), valid for one day unless\n"
    "--geldig-tot TIME. Its volg is the series' next (or --volg), or the latest index's\n"
    "volg when the list is the same. --resign signs DIR/NAAM again as it is, under its\n"
    "recorded volg, with a new geldig_tot: one signature per key, no package read,\n"
    "refused when the envelopes in DIR are no longer what it lists. NAAM is the index's\n"
    "own name, never a package's (e.g. TARQ-OS-index.pkg). First, unless\n"
    "--no-supplement, a supplement naming each listed release's envelopes is written\n"
    "durably as DIR/by-hash/SHA256/HEX (its SHA-256 and size in the index's envelopes);\n"
    "with --by-hash, also every file the index names (each package beside its\n"
    "envelope, each envelope, the index), and the index's envelopes offer that layout.\n",
    signIndex};

}  // namespace sign
