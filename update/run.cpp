#include "update/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cli/clock.hpp"
#include "cli/durable.hpp"
#include "cli/envelope_names.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/opening.hpp"
#include "cli/release_index.hpp"
#include "cli/series.hpp"
#include "core/envelope.hpp"
#include "core/verify.hpp"
#include "install/index_record.hpp"
#include "install/state.hpp"
#include "update/fetch.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::quote;

// A destination on its way through the run.
struct Pending {
    const UpdateDestination* destination = nullptr;
    std::optional<cli::IndexEntry> newest;  // the newest release the index lists for it
    std::optional<cli::IndexEntry> tied;    // another release under the same volg
    DestinationReport report;
    bool decided = false;
    const OnDecided* onDecided = nullptr;
    // Its decision is not told yet: one that a later step may still
    // overrule (a package judged current under an index that may prove
    // older than the one this machine accepted).
    bool held = false;
    // The release in the cache it was installed from (or, in a dry run,
    // would be).
    std::string fetchedPath;

    void decide(UpdateStatus status, cli::Reason reason, std::string detail,
                bool sourceWide = false) {
        report = {destination, status, reason, sourceWide, std::move(detail)};
        decided = true;
        if (!held) tell();
    }
    void release() {
        if (!held) return;
        held = false;
        if (decided) tell();
    }

private:
    void tell() const {
        if (onDecided && *onDecided) (*onDecided)(report);
    }

public:
    void refuse(const Failure& failure) {
        const Failure hinted = withUnitHint(failure);
        decide(UpdateStatus::refused, hinted.reason, hinted.what());
    }
};

std::string releaseText(const cli::IndexEntry& entry) {
    return entry.naam + " volg " + std::to_string(entry.volg);
}

// What the index's supplement says (cli/release_index.hpp): each listed
// release's envelopes, and whether the source offers every file the index
// names under its SHA-256. Empty for an index without one (signed before
// the supplement, or with --no-supplement), one whose supplement could not
// be had or read: the run then asks as it always did. Nothing here is
// trusted further than a name to ask for: what arrives is judged as before.
struct Layout {
    bool byHash = false;
    std::map<std::string, cli::SupplementEntry, std::less<>> releases;
};

// The index as this run took it.
struct TakenIndex {
    IndexFiles files;
    Admitted admitted;
    Layout layout;
};

// The index admitted again under `keyring`, the one in force now (a keyring
// release of this run may have replaced the one it was taken under): its
// keys found again by their text, each still trusted and within its scope,
// an index key still only beside release keys (readmitIndex).
Admitted indexUnder(const Keyring& keyring, const TakenIndex& index, std::int64_t at) {
    try {
        return readmitIndex(keyring, index.admitted, at, " under the keyring in force");
    } catch (const Expired& expired) {
        refuseStaleIndex(expired);
    }
}

// The envelopes a release `naam` may have on the source: NAAM.envelope,
// then NAAM.KEY.envelope for every key of the keyring (the names are
// predicted: a mirror cannot be listed).
std::vector<FetchRequest> envelopeRequests(const std::string& naam, const Keyring& keyring) {
    std::vector<FetchRequest> requests = {
        {cli::firstEnvelopeName(naam), mv::maxEnvelopeBytes, false, "", false}};
    for (const auto& key : keyring.keys) {
        requests.push_back(
            {cli::keyEnvelopeName(naam, key.text), mv::maxEnvelopeBytes, false, "", false});
    }
    return requests;
}

// The envelopes of `naam` that the index's supplement names: NAAM.envelope,
// then NAAM.KEY.envelope for each key it lists that the keyring holds (no
// other key's could count); by their SHA-256 where the layout offers it.
// Absent when the supplement does not list `naam`.
std::optional<std::vector<FetchRequest>> listedEnvelopeRequests(const std::string& naam,
                                                                const Keyring& keyring,
                                                                const Layout& layout) {
    const auto found = layout.releases.find(naam);
    if (found == layout.releases.end()) return std::nullopt;
    const auto request = [&](std::string name, const std::string& sha256) {
        FetchRequest one{std::move(name), mv::maxEnvelopeBytes, false, "", false};
        if (layout.byHash) {
            one.sha256 = sha256;
            one.path = cli::byHashName(sha256);
        }
        return one;
    };
    std::vector<FetchRequest> requests = {
        request(cli::firstEnvelopeName(naam), found->second.firstEnvelope)};
    for (const auto& [key, sha256] : found->second.keyEnvelopes) {
        const bool known = std::any_of(keyring.keys.begin(), keyring.keys.end(),
                                       [&](const TrustedKey& one) { return one.text == key; });
        if (known) requests.push_back(request(cli::keyEnvelopeName(naam, key), sha256));
    }
    return requests;
}

// Fetches `requests`, each one asked for under its digest-addressed name
// that the source does not hold asked for again under its own name (a
// mirror that did not copy the by-hash directory); `sameBytes` keeps its
// SHA-256 then (a package, the index), else the file under its name may be
// other bytes (an envelope signed again).
std::vector<Fetched> fetchByHashOrName(const Source& source, const Cache& cache,
                                       std::vector<FetchRequest>& requests, bool sameBytes) {
    auto fetched = source.fetch(cache, requests);
    std::vector<FetchRequest> again;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!fetched[i].missing || requests[i].path.empty()) continue;
        requests[i].path.clear();
        if (!sameBytes) requests[i].sha256.clear();
        again.push_back(requests[i]);
        where.push_back(i);
    }
    if (again.empty()) return fetched;
    auto more = source.fetch(cache, again);
    for (std::size_t i = 0; i < where.size(); ++i) fetched[where[i]] = std::move(more[i]);
    return fetched;
}

// The envelopes fetched for `requests` (envelopeRequests), as admitRelease
// takes them: the first always (when it could not be had, its reason counts
// for nothing), a key's only when the source has it; one that could not be
// had for another reason is named in a refusal.
std::vector<EnvelopeFile> envelopeFiles(const Source& source,
                                        const std::vector<FetchRequest>& requests,
                                        const std::vector<Fetched>& fetched) {
    std::vector<EnvelopeFile> files;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string shown = source.location() + "/" + requests[i].sourcePath();
        if (!fetched[i].error.empty()) {
            if (i == 0 || !fetched[i].missing) files.push_back({shown, "", fetched[i].error});
            continue;
        }
        try {
            files.push_back({shown, readEnvelope(fetched[i].path), ""});
        } catch (const Failure& failure) {
            files.push_back({shown, "", failure.what()});
        }
    }
    return files;
}

// When not one envelope of a release could be had, its refusal is a
// matter of the source (down, cut off, incomplete), not of trust: thrown
// again with the reason the first envelope could not be had for (a
// missing file only when every one is missing).
void throwIfNoneFetched(const Failure& failure, const std::vector<Fetched>& fetched) {
    if (fetched.empty()) return;
    const auto had = [](const Fetched& one) { return one.error.empty(); };
    if (std::any_of(fetched.begin(), fetched.end(), had)) return;
    for (const auto& one : fetched) {
        if (!one.missing) {
            // The first envelope that could not be had for a reason of its
            // own says it (with its advice) once, not once per envelope.
            const auto others = fetched.size() - 1;
            throw Failure(one.reason,
                          one.error + (others == 0 ? std::string()
                                                   : " (nor could " + std::to_string(others) +
                                                         " more of its envelopes)"));
        }
    }
    throw Failure(fetched.front().reason, failure.what());
}

// Whether a release refused for want of trust was refused because this
// machine's keyring fell behind the publisher's keys: an envelope was read,
// and none verifies under a key the keyring trusts now (each is signed by a
// key it does not hold, or holds as expired, revoked or not yet valid).
bool keyringLeftBehind(const Keyring& keyring, const std::vector<EnvelopeFile>& files,
                       std::int64_t at) {
    std::vector<std::string_view> texts;
    for (const auto& key : keyring.keys) {
        if (keyring.standingOf(key, at) == Standing::trusted) texts.push_back(key.text);
    }
    const auto read = [](const EnvelopeFile& file) { return file.unreadable.empty(); };
    return std::any_of(files.begin(), files.end(), read) &&
           std::none_of(files.begin(), files.end(), [&](const EnvelopeFile& file) {
               return read(file) && !texts.empty() && mv::verifyEnvelopeUnderAny(texts, file.bytes);
           });
}

// `failure` (a refusal of trust), with what mends it when the keyring was
// left behind: keyring releases reach a machine only under a key it trusts,
// so once none is left the chain is broken and only a copy by hand mends it.
Failure keyringBehind(const Failure& failure, const Keyring& keyring) {
    return Failure(failure.reason,
                   failure.what() +
                       std::string("; if the publisher signs with a key this keyring does not "
                                   "trust now (a key rotation this machine missed, or keys that "
                                   "expired), no keyring release can reach it any more: copy the "
                                   "publisher's current keyring to ") +
                       quote(keyring.path) +
                       " by hand once, its keys checked with the publisher; later runs go on by "
                       "themselves");
}

// The key of `keyring` that signed the envelope `fetched`, when it was had
// and one did.
std::optional<std::string> signerOf(const Keyring& keyring, const Fetched& fetched) {
    if (!fetched.error.empty()) return std::nullopt;
    std::vector<std::string_view> texts;
    for (const auto& key : keyring.keys) texts.push_back(key.text);
    if (texts.empty()) return std::nullopt;
    try {
        const auto keyed = mv::verifyEnvelopeUnderAny(texts, readEnvelope(fetched.path));
        if (keyed) return std::string(texts[keyed->keyIndex]);
    } catch (const Failure&) {
    }
    return std::nullopt;
}

// The index's envelopes. NAAM.envelope first; then NAAM.KEY.envelope for
// each key of the keyring whose scope covers the index (no other key's
// could count for it) but the one that signed NAAM.envelope, whose envelope
// that is: so a mirror is asked for an envelope it does not hold only when
// a key that may sign the index did not sign this one.
std::pair<std::vector<FetchRequest>, std::vector<Fetched>> fetchIndexEnvelopes(
    const UpdateConfig& config, const Source& source, const Cache& cache, const Keyring& keyring) {
    std::vector<FetchRequest> requests = {
        {cli::firstEnvelopeName(config.index), mv::maxEnvelopeBytes, false, "", false}};
    std::vector<Fetched> fetched = source.fetch(cache, requests);
    const auto first = signerOf(keyring, fetched.front());
    std::vector<FetchRequest> others;
    for (const auto& key : keyring.keys) {
        if (!keyring.mayCover(key, config.index) || key.text == first) continue;
        others.push_back(
            {cli::keyEnvelopeName(config.index, key.text), mv::maxEnvelopeBytes, false, "", false});
    }
    if (others.empty()) return {requests, fetched};
    auto more = source.fetch(cache, others);
    requests.insert(requests.end(), others.begin(), others.end());
    fetched.insert(fetched.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    return {requests, fetched};
}

// What the index's envelope `envelope` (one a release key made, which
// vouches for the index) says of its supplement, read and fetched within
// its signed size and SHA-256; an empty Layout when it names none, or the
// supplement cannot be had or read (the run then asks as it always did).
Layout layoutOf(const std::string& envelope, const UpdateConfig& config, const Source& source,
                const Cache& cache) {
    Layout layout;
    std::string sha256;
    std::int64_t bytes = -1;
    bool byHash = false;
    try {
        const auto payload = mv::uitB64url(envelope.substr(0, envelope.find('.')));
        if (!payload) return layout;
        const auto json = nlohmann::json::parse(*payload, nullptr, false);
        if (!json.is_object()) return layout;
        const auto named = json.find("bijlage");
        const auto size = json.find("bijlage_grootte");
        const auto indeling = json.find("indeling");
        if (named == json.end() || !named->is_string() || size == json.end() ||
            !size->is_number_unsigned()) {
            return layout;
        }
        sha256 = named->get<std::string>();
        bytes = size->get<std::int64_t>();
        byHash = indeling != json.end() && *indeling == "by-hash";
    } catch (const std::exception&) {
        return layout;
    }
    if (!mv::sha256Fits(sha256) || bytes < 0 ||
        static_cast<std::uint64_t>(bytes) > maxIndexBytesWithoutGrootte) {
        return layout;
    }
    FetchRequest request{config.index + ".supplement", static_cast<std::uint64_t>(bytes), true,
                         sha256, false};
    request.path = cli::byHashName(sha256);
    const auto fetched = source.fetch(cache, {request});
    if (!fetched[0].error.empty()) return layout;
    try {
        const std::string text =
            cli::readFile(fetched[0].path, static_cast<std::size_t>(bytes), "supplement");
        for (auto& entry : cli::readSupplement(text, quote(source.shown(request.path)))) {
            std::string naam = entry.naam;
            layout.releases.emplace(std::move(naam), std::move(entry));
        }
    } catch (const Failure&) {
        return {};
    }
    layout.byHash = byHash;
    return layout;
}

// The index's envelopes (fetchIndexEnvelopes), admitted as any release's
// are (one that the source does not have counts for nothing: another key's
// may admit it); its supplement (layoutOf); then the index, bounded by its
// grootte and read as its sha256 covers it, handing each entry to `visit`.
TakenIndex takeIndex(const UpdateConfig& config, const Source& source, const Cache& cache,
                     const Keyring& keyring, std::int64_t at,
                     const cli::IndexReader::Visit& visit) {
    const auto [requests, fetched] = fetchIndexEnvelopes(config, source, cache, keyring);
    // Not one envelope of the index on the source: a source that holds the
    // index lacks at most some (a key's the publisher does not sign with);
    // none at all is a wrong index or source setting.
    if (std::all_of(fetched.begin(), fetched.end(),
                    [](const Fetched& one) { return one.missing; })) {
        throw Failure(cli::reason::config,
                      "the source " + quote(source.location()) + " holds no index " +
                          quote(config.index) + ": none of its envelopes (" +
                          quote(requests.front().name) + ", or " +
                          quote(config.index + ".KEY.envelope") +
                          " for a key of the keyring) is there; check index and source "
                          "in " +
                          quote(config.path) + " (or the publisher has not published it there)");
    }
    try {
        trustedKeys(keyring, at);
    } catch (const Failure& failure) {
        throw keyringBehind(failure, keyring);  // no key left to take a keyring release by
    }
    Admitted admitted;
    const auto files = envelopeFiles(source, requests, fetched);
    try {
        admitted = admitIndex(keyring, files, config.index, at);
    } catch (const Expired& expired) {
        refuseStaleIndex(expired);
    } catch (const Failure& failure) {
        throwIfNoneFetched(failure, fetched);
        if (failure.reason == cli::reason::untrusted && keyringLeftBehind(keyring, files, at)) {
            throw keyringBehind(failure, keyring);
        }
        throw;
    }
    const auto& vouching = admitted.vouchers.empty() ? admitted.signatures : admitted.vouchers;
    const auto file = std::find_if(files.begin(), files.end(), [&](const EnvelopeFile& one) {
        return one.path == vouching.front().envelopePath;
    });
    Layout layout = file == files.end() ? Layout{} : layoutOf(file->bytes, config, source, cache);
    const auto& grootte = admitted.manifest.grootte;
    const std::uint64_t limit =
        grootte ? static_cast<std::uint64_t>(*grootte) : maxIndexBytesWithoutGrootte;
    // The index is asked for by the sha256 its envelope gives: a mirror that
    // changed it between the two requests is caught as it arrives. Under
    // its SHA-256 where the layout offers it: never another index there.
    std::vector<FetchRequest> index = {
        {config.index, limit, grootte.has_value(), admitted.manifest.sha256, false}};
    if (layout.byHash) index[0].path = cli::byHashName(admitted.manifest.sha256);
    const auto got = fetchByHashOrName(source, cache, index, true);
    if (!got[0].error.empty()) throw Failure(got[0].reason, got[0].error);
    TakenIndex taken{
        {admitted.signatures.front().envelopePath, got[0].path}, {}, std::move(layout)};
    taken.admitted = readAdmittedIndex(std::move(admitted), taken.files, visit);
    return taken;
}

// The record of the newest index this machine accepted from the source
// (install/index_record.hpp), locked while it is read and written.
class RecordOfIndex {
public:
    RecordOfIndex(const UpdateConfig& config, const Keyring& keyring, std::int64_t at)
        : config_(config),
          path_(cli::pathIn(config.indexState, indexRecordName(config.source, config.index))) {
        // A dry run reads it without its lock, which it might have to make.
        const auto text = config.dryRun
                              ? readUnlockedText(path_, maxIndexRecordBytes)
                              : LockedState(path_, config.lockWait).readText(maxIndexRecordBytes);
        if (text) {
            record_ = parseIndexRecord(*text, quote(path_));
            if (record_->source != config.source || record_->index.naam != config.index) {
                throw Failure(cli::reason::config,
                              "index state file " + quote(path_) + " records the index " +
                                  quote(record_->index.naam) + " of the source " +
                                  quote(record_->source) + ", not " + quote(config.index) + " of " +
                                  quote(config.source) +
                                  "; remove it if this installation did not "
                                  "write it");
            }
            unnamedKeys_ = record_->unnamedKeys;
        } else {
            unnamedKeys_ = keysThatMaySign(keyring, config.index, at);
        }
    }

    // Why `presented` may not be taken under `keyring`: older than the
    // index recorded, which still binds; empty when it may.
    std::string regression(const Keyring& keyring, const AcceptedIndex& presented) const {
        if (!record_ || !indexStillBinds(keyring, record_->index, unnamedKeys_)) return "";
        const std::string why = indexRegression(
            record_->index, presented, "this machine (index state file " + quote(path_) + ")");
        if (why.empty()) return "";
        return why +
               "; no destination takes it (a keyring release that removes, revokes or "
               "narrows a key that signed the recorded index frees it)";
    }

    // Records `accepted` as the newest index, when it is not already: read
    // again under the lock, so that a run of another configuration (another
    // cache) that recorded a newer index meanwhile is never undone.
    void accept(const Keyring& keyring, const AcceptedIndex& accepted) {
        const IndexRecord next{config_.source, accepted,
                               unnamedKeys_.empty() ? accepted.keys : unnamedKeys_};
        if (config_.dryRun ||
            (record_ && record_->index == next.index && record_->unnamedKeys == next.unnamedKeys)) {
            return;
        }
        const LockedState locked(path_, config_.lockWait);
        if (const auto text = locked.readText(maxIndexRecordBytes)) {
            const IndexRecord now = parseIndexRecord(*text, quote(path_));
            if (indexStillBinds(keyring, now.index, unnamedKeys_) &&
                !indexRegression(now.index, accepted, "").empty()) {
                return;
            }
        }
        locked.writeText(indexRecordText(next));
        record_ = next;
    }

    const std::vector<std::string>& unnamedKeys() const { return unnamedKeys_; }

private:
    const UpdateConfig& config_;
    std::string path_;
    std::optional<IndexRecord> record_;
    std::vector<std::string> unnamedKeys_;
};

// The destinations by the literal start of their series' pattern (up to
// its first wildcard), so that an index entry is matched only against the
// series it could be in: every entry against every destination would take
// the square of their number (10,000 destinations, 10,000 entries).
class SeriesLookup {
public:
    explicit SeriesLookup(const std::vector<Pending>& pending) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const std::string& series = pending[i].destination->series;
            const std::string start = series.substr(0, series.find_first_of("*?[\\"));
            byStart_[start].push_back(i);
            lengths_.insert(start.size());
        }
    }
    // Calls `visit` with each destination whose series' start `naam` has.
    template <typename Visit>
    void candidates(std::string_view naam, Visit visit) const {
        for (const std::size_t length : lengths_) {
            if (length > naam.size()) break;
            const auto found = byStart_.find(std::string(naam.substr(0, length)));
            if (found == byStart_.end()) continue;
            for (const std::size_t i : found->second) visit(i);
        }
    }

private:
    std::map<std::string, std::vector<std::size_t>> byStart_;
    std::set<std::size_t> lengths_;
};

// The newest listed release of each destination's series.
void chooseNewest(std::vector<Pending>& pending, const SeriesLookup& lookup,
                  const cli::IndexEntry& entry) {
    lookup.candidates(entry.naam, [&](std::size_t i) {
        auto& item = pending[i];
        if (!inSeries(entry.naam, item.destination->series)) return;
        if (!item.newest || entry.volg > item.newest->volg) {
            item.newest = entry;
            item.tied.reset();
        } else if (entry.volg == item.newest->volg) {
            item.tied = entry;
        }
    });
}

// Whether the file at `path` is the release `listed` as an install leaves
// it: a regular file of its size (when the index gives one) and SHA-256,
// owned by this run's user (who owns what an install writes) with the
// destination's mode. Another user's copy of the same bytes, or a mode that
// lets others write it, is installed again. A state records a release
// before its file is renamed into place, so a run killed between the two
// leaves a state that is ahead of its file: the release is then installed
// again, as install finishes such a run. Read under the state's lock.
// The file's identity when it is (hashed at `at`, or the `recorded` one
// when the file still has it and its hash is not due: install/state.hpp,
// version 5); absent when it is not.
std::optional<InstalledFile> holdsRelease(const std::string& path, const cli::IndexEntry& listed,
                                          unsigned mode,
                                          const std::optional<InstalledFile>& recorded,
                                          const UpdateConfig& config, std::int64_t at) {
    const mv::Descriptor fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 07777) != mode ||
        (listed.grootte && info.st_size != *listed.grootte)) {
        return std::nullopt;
    }
    const InstalledFile before = installedFileOf(info, at);
    // A clock set back (at before the hash) makes the hash due too.
    if (recorded && !config.rehash && recorded->sameFile(before) && at >= recorded->hashedAt &&
        at - recorded->hashedAt <= config.rehashAfter.count()) {
        return recorded;
    }
    try {
        if (cli::sha256OfDescriptor(fd.get(), quote(path)) != listed.sha256) return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;  // unreadable: installing it again says why
    }
    // Changed while it was read: what was read proves nothing of it now.
    if (::fstat(fd.get(), &info) != 0 || !installedFileOf(info, at).sameFile(before)) {
        return std::nullopt;
    }
    return before;
}

// A destination with nothing to fetch: none or two newest releases, or the
// state says it is current or newer. Reads the state under its lock, which
// is let go again before anything is fetched.
void judgeBeforeFetching(Pending& item, const UpdateConfig& config, const TakenIndex& index) {
    const auto& destination = *item.destination;
    const std::string shownIndex = "the index " + quote(config.index) + " (volg " +
                                   std::to_string(index.admitted.manifest.volg) + ")";
    if (!item.newest) {
        item.decide(UpdateStatus::refused, cli::reason::config,
                    shownIndex + " lists no release of the series " + quote(destination.series) +
                        ": check the series in " + quote(config.path) +
                        ", or the publisher's current release holds none");
        return;
    }
    if (item.tied) {
        item.decide(UpdateStatus::refused, cli::reason::refused,
                    shownIndex + " lists both " + quote(item.newest->naam) + " and " +
                        quote(item.tied->naam) + " under volg " +
                        std::to_string(item.newest->volg) + " in the series " +
                        quote(destination.series) +
                        ": which one is newest cannot be told; narrow the series in " +
                        quote(config.path) + ", or the publisher must give each its own volg");
        return;
    }
    std::optional<InstalledRelease> installed;
    bool current = false;
    // Neither the state nor its lock: nothing to read, and no lock file is
    // made for it (a mistyped state path the install refuses leaves none).
    struct NoState {};
    try {
        // A dry run looks without the lock (taking it may make the lock
        // file), and records nothing.
        std::optional<LockedState> state;
        if (config.dryRun) {
            installed = readStateUnlocked(destination.state);
        } else {
            state.emplace(destination.state, config.lockWait, [] { throw NoState{}; });
            installed = state->read();
        }
        const auto file = installed && installed->sha256 == item.newest->sha256
                              ? holdsRelease(destination.path, *item.newest, destination.mode,
                                             installed->file, config, cli::now())
                              : std::nullopt;
        current = file && installed->volg == item.newest->volg &&
                  (installed->series.empty() || installed->series == destination.series);
        if (current && state && installed->file != file) {
            // Its identity and times recorded: the next runs know it
            // without reading it. Only a saving: a state that cannot be
            // written keeps its hashing.
            InstalledRelease recorded = *installed;
            recorded.file = file;
            try {
                state->write(recorded);
            } catch (const Failure&) {
            }
        }
    } catch (const NoState&) {
        return;
    }
    if (!installed) return;
    if (current) {
        if (!config.dryRun) markFoundCurrent(destination.state, cli::now());
        item.decide(UpdateStatus::current, reasonDone, releaseText(*item.newest));
        return;
    }
    if (installed->volg > item.newest->volg) {
        const std::string newest = shownIndex + " lists no release of the series " +
                                   quote(destination.series) + " newer than that (its newest is " +
                                   releaseText(*item.newest) + ")";
        if (!installed->series.empty() && installed->series != destination.series) {
            // The series= was changed, not the mirror: the other series'
            // releases may all be older than the one installed.
            item.decide(UpdateStatus::refused, cli::reason::config,
                        "the state " + quote(destination.state) + " records " +
                            quote(installed->naam) + " volg " + std::to_string(installed->volg) +
                            " of the series " + quote(installed->series) + ", and " + newest +
                            ", which series= on line " + std::to_string(destination.line) + " of " +
                            quote(config.path) +
                            " names; check that series= (a destination moves to another series "
                            "on purpose with manifest-install install --rebind-series); nothing "
                            "done");
            return;
        }
        item.decide(UpdateStatus::refused, cli::reason::olderIndex,
                    "the state " + quote(destination.state) + " records volg " +
                        std::to_string(installed->volg) + ", newer than " + shownIndex +
                        "'s newest release of the series, " + releaseText(*item.newest) +
                        ": a mirror serving an old index, or a withdrawn release; nothing done");
    }
}

// The size a package is fetched to: the index's (format 2), else its
// envelope's; the two must agree when both give one.
std::uint64_t sizeOf(const cli::IndexEntry& listed, const Admitted& envelope,
                     const std::string& shownEnvelope, const UpdateConfig& config) {
    requireSameRelease(listed, envelope.manifest, "the index " + quote(config.index));
    const auto& grootte = listed.grootte ? listed.grootte : envelope.manifest.grootte;
    if (!grootte) {
        throw Failure("neither the index " + quote(config.index) + " (format 1) nor the envelope " +
                      shownEnvelope + " gives the size of " + quote(listed.naam) +
                      ", so its download could not be bounded: the publisher must write the "
                      "index again with a current manifest-sign index (format 2 lists sizes)");
    }
    return static_cast<std::uint64_t>(*grootte);
}

// Whether a release refused by admission may be signed by a key the
// machine does not know yet: an envelope was read, and no key of
// `keyring`, trusted or not, signed any of `files`. Otherwise it was refused
// for a key's standing, its scope, the manifest, or an envelope that could
// not be had at all, and a keyring has nothing to do with it.
bool signedByAnUnknownKey(const Keyring& keyring, const std::vector<EnvelopeFile>& files) {
    std::vector<std::string_view> texts;
    for (const auto& key : keyring.keys) texts.push_back(key.text);
    const auto read = [](const EnvelopeFile& file) { return file.unreadable.empty(); };
    return std::any_of(files.begin(), files.end(), read) &&
           std::none_of(files.begin(), files.end(), [&](const EnvelopeFile& file) {
               return read(file) && mv::verifyEnvelopeUnderAny(texts, file.bytes);
           });
}

// Why a package envelope may be refused after a keyring went wrong.
std::string keyringHint(const std::vector<Pending>& pending) {
    bool configured = false;
    for (const auto& item : pending) {
        if (item.destination->kind != Kind::keyring) continue;
        configured = true;
        if (item.decided && item.report.status == UpdateStatus::refused) {
            return "; the keyring release was refused above: a release signed by a new key is "
                   "taken once the keyring that trusts it is installed";
        }
    }
    return configured ? ""
                      : "; no keyring destination is configured, so a new key of the "
                        "publisher reaches this machine only by hand";
}

// Why a dry run would install `listed` at `destination`: what its state
// records, read again without the lock.
std::string whyInstall(const UpdateDestination& destination, const cli::IndexEntry& listed) {
    const auto installed = readStateUnlocked(destination.state);
    if (!installed) return "; no state " + quote(destination.state) + " yet: a first install";
    if (installed->volg == listed.volg && installed->sha256 == listed.sha256) {
        return "; the state records it, but " + quote(destination.path) +
               " is not it as an install leaves it (its bytes, owner or mode)";
    }
    return "; the state records " +
           (installed->naam.empty() ? std::string("volg ") : installed->naam + " volg ") +
           std::to_string(installed->volg);
}

// Fetches, admits and verifies the releases of `batch` (several at once),
// then hands each to `install`, in order.
void fetchAndInstall(const std::vector<Pending*>& batch, std::vector<Pending>& pending,
                     const UpdateConfig& config, const Source& source, const Cache& cache,
                     const Keyring& keyring, const TakenIndex& index,
                     const std::vector<std::string>& unnamedIndexKeys,
                     const InstallCached& install) {
    // Every envelope of every release of the batch in one round, several
    // at once: those the index's supplement names, else one per key.
    std::vector<FetchRequest> envelopes;
    std::vector<std::size_t> firstOf;  // each release's first request
    std::vector<bool> named;           // whether the supplement named them
    for (const auto* item : batch) {
        firstOf.push_back(envelopes.size());
        const auto listed = listedEnvelopeRequests(item->newest->naam, keyring, index.layout);
        named.push_back(listed.has_value());
        const auto requests = listed ? *listed : envelopeRequests(item->newest->naam, keyring);
        envelopes.insert(envelopes.end(), requests.begin(), requests.end());
    }
    firstOf.push_back(envelopes.size());
    const auto fetchedEnvelopes = fetchByHashOrName(source, cache, envelopes, false);
    const std::int64_t at = cli::now();
    std::vector<Pending*> admitted;
    std::vector<CachedRelease> releases;
    std::vector<FetchRequest> packages;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& item = *batch[i];
        const cli::IndexEntry& listed = *item.newest;
        const auto from = static_cast<std::ptrdiff_t>(firstOf[i]);
        const auto to = static_cast<std::ptrdiff_t>(firstOf[i + 1]);
        try {
            std::vector<FetchRequest> asked(envelopes.begin() + from, envelopes.begin() + to);
            std::vector<Fetched> got(fetchedEnvelopes.begin() + from,
                                     fetchedEnvelopes.begin() + to);
            const auto admit = [&] {
                const auto files = envelopeFiles(source, asked, got);
                try {
                    trustedKeys(keyring, at);
                    return admitRelease(keyring, files, listed.naam, at);
                } catch (const Failure& failure) {
                    throwIfNoneFetched(failure, got);
                    if (item.destination->kind == Kind::keyring &&
                        failure.reason == cli::reason::untrusted &&
                        keyringLeftBehind(keyring, files, at)) {
                        throw keyringBehind(failure, keyring);
                    }
                    if (!signedByAnUnknownKey(keyring, files)) throw;
                    throw Failure(failure.reason, failure.what() + keyringHint(pending));
                }
            };
            CachedRelease release;
            try {
                release.package = admit();
            } catch (const Failure&) {
                if (!named[i]) throw;
                // What the supplement named did not admit it (an envelope
                // added or signed again since): asked for as without one.
                asked = envelopeRequests(listed.naam, keyring);
                got = source.fetch(cache, asked);
                release.package = admit();
            }
            const std::string shown = source.location() + "/" + asked.front().sourcePath();
            const std::uint64_t size = sizeOf(listed, release.package, quote(shown), config);
            release.envelopePath = cache.path() + "/" + asked.front().name;
            release.shownSource = source.shown(listed.naam);
            release.index = index.files;
            release.indexAdmitted = indexUnder(keyring, index, at);
            release.unnamedIndexKeys = unnamedIndexKeys;
            packages.push_back({listed.naam, size, true, listed.sha256, true});
            if (index.layout.byHash) packages.back().path = cli::byHashName(listed.sha256);
            releases.push_back(std::move(release));
            admitted.push_back(&item);
        } catch (const Failure& failure) {
            item.refuse(failure);
        }
    }
    const auto fetchedPackages = fetchByHashOrName(source, cache, packages, true);
    // Installed in groups: each prepared under its state's lock, then the
    // group committed together (install/install.hpp, commitReleases); each
    // told once its group's commit is done, in order, those refused while
    // the group was prepared among them.
    std::vector<PreparedRelease> group;
    std::vector<std::pair<std::size_t, std::optional<Failure>>> told;  // (admitted, refusal)
    std::vector<std::string> whyOf(admitted.size());  // a dry run's: why it would install
    // The locks the group holds, by the lock file's identity: a state named
    // twice (two spellings of one path) waits for the group's commit
    // instead of for its own lock.
    std::set<std::pair<dev_t, ino_t>> locked;
    const auto commit = [&] {
        const auto results = commitReleases(group);
        std::size_t next = 0;
        for (auto& [i, refusal] : told) {
            Pending& item = *admitted[i];
            if (!refusal && results[next++]) refusal = results[next - 1];
            if (refusal) {
                item.refuse(*refusal);
                continue;
            }
            if (!config.dryRun) markFoundCurrent(item.destination->state, cli::now());
            item.decide(config.dryRun ? UpdateStatus::wouldInstall : UpdateStatus::installed,
                        reasonDone,
                        releaseText(*item.newest) + ", signed by " +
                            signersOf(keyring, releases[i].package) + whyOf[i]);
        }
        group.clear();
        told.clear();
        locked.clear();
    };
    for (std::size_t i = 0; i < admitted.size(); ++i) {
        Pending& item = *admitted[i];
        struct stat lock;
        if (::stat((item.destination->state + ".lock").c_str(), &lock) == 0 &&
            !locked.emplace(lock.st_dev, lock.st_ino).second) {
            commit();
            locked = {{lock.st_dev, lock.st_ino}};
        }
        try {
            if (!fetchedPackages[i].error.empty()) {
                throw Failure(fetchedPackages[i].reason, fetchedPackages[i].error);
            }
            releases[i].packagePath = fetchedPackages[i].path;
            releases[i].shownSource = source.shown(packages[i].sourcePath());
            if (config.dryRun) whyOf[i] = whyInstall(*item.destination, *item.newest);
            group.push_back(install(config, *item.destination, keyring, releases[i]));
            item.fetchedPath = releases[i].packagePath;
            told.emplace_back(i, std::nullopt);
        } catch (const Failure& failure) {
            told.emplace_back(i, failure);
        }
        if (group.size() == maxCommittedTogether) commit();
    }
    commit();
}

// Keyrings first, then revocation lists, then packages; the configuration's
// order within each.
int rank(Kind kind) {
    switch (kind) {
        case Kind::keyring: return 0;
        case Kind::revocations: return 1;
        case Kind::package: break;
    }
    return 2;
}

// What every destination still undecided gets when the run cannot go on.
void refuseTheRest(std::vector<Pending>& pending, const Failure& failure) {
    for (auto& item : pending) {
        if (!item.decided) {
            item.decide(UpdateStatus::refused, failure.reason, failure.what(), true);
        }
    }
}

// The names this run keeps in the cache: the index, its envelopes, and the
// files of every release it fetched (the envelopes of the keys of
// `keyring`, the one in force at the end).
std::vector<std::string> cacheNames(const UpdateConfig& config, const std::vector<Pending>& pending,
                                    const Keyring& keyring) {
    std::vector<std::string> names = {config.index};
    const auto keepEnvelopes = [&](const std::string& naam) {
        for (const auto& request : envelopeRequests(naam, keyring)) names.push_back(request.name);
    };
    keepEnvelopes(config.index);
    for (const auto& item : pending) {
        if (!item.newest) continue;
        names.push_back(item.newest->naam);
        keepEnvelopes(item.newest->naam);
    }
    return names;
}

void runStages(const UpdateConfig& config, std::vector<Pending>& pending, const Cache& cache,
               const InstallCached& install) {
    const Source source(config.source, config.fetch);
    // Where the keyring and the revocation list in force are read from: the
    // configured files, or in a dry run the cached release a keyring or
    // revocation destination would install, so that what follows is judged
    // as a run would judge it, with nothing written.
    KeyringSource keyringFrom(config.keyring), revokedFrom(config.revoked);
    Keyring keyring = loadKeyring(keyringFrom, revokedFrom);
    const SeriesLookup lookup(pending);
    const TakenIndex index =
        takeIndex(config, source, cache, keyring, cli::now(),
                  [&](const cli::IndexEntry& entry) { chooseNewest(pending, lookup, entry); });
    RecordOfIndex record(config, keyring, cli::now());
    const AcceptedIndex presented = acceptedIndexOf(index.admitted);
    // An index older than the newest this machine accepted reaches no
    // package. Keyring and revocation releases it lists are still judged
    // (each by its own state): one may remove the key that signed the
    // recorded index, which frees it.
    const bool older = !record.regression(keyring, presented).empty();
    for (auto& item : pending) {
        // Told once the index is judged under the keyring in force.
        if (older && item.destination->kind == Kind::package) item.held = true;
    }
    const auto releaseHeld = [&] {
        for (auto& item : pending) item.release();
    };
    for (auto& item : pending) {
        try {
            judgeBeforeFetching(item, config, index);
        } catch (const Failure& failure) {
            item.refuse(failure);
        }
    }
    std::vector<Pending*> order;
    for (auto& item : pending) {
        if (!item.decided) order.push_back(&item);
    }
    std::stable_sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) {
        return rank(a->destination->kind) < rank(b->destination->kind);
    });
    std::vector<Pending*> packages;
    for (Pending* item : order) {
        if (item->destination->kind == Kind::package) {
            packages.push_back(item);
            continue;
        }
        // One at a time: the programs take the new keyring (or revocation
        // list) for everything after it.
        fetchAndInstall({item}, pending, config, source, cache, keyring, index,
                        record.unnamedKeys(), install);
        if (item->report.status == UpdateStatus::wouldInstall) {
            (item->destination->kind == Kind::keyring ? keyringFrom : revokedFrom) =
                KeyringSource(item->destination->path, item->fetchedPath);
        }
        if (item->report.status != UpdateStatus::refused &&
            item->report.status != UpdateStatus::current) {
            keyring = loadKeyring(keyringFrom, revokedFrom);
        }
    }
    // Read again: another run may have installed a keyring release while
    // this one waited for a state's lock, and found it current.
    keyring = loadKeyring(keyringFrom, revokedFrom);
    if (older) {
        if (const std::string why = record.regression(keyring, presented); !why.empty()) {
            for (auto& item : pending) {
                if (item.destination->kind == Kind::package) {
                    item.decide(UpdateStatus::refused, cli::reason::olderIndex, why);
                }
            }
            releaseHeld();
            cache.removeAllBut(cacheNames(config, pending, keyring));
            return;
        }
    }
    releaseHeld();
    record.accept(keyring, presented);
    fetchAndInstall(packages, pending, config, source, cache, keyring, index, record.unnamedKeys(),
                    install);
    cache.removeAllBut(cacheNames(config, pending, keyring));
}

}  // namespace

std::vector<DestinationReport> runUpdate(const UpdateConfig& config, const InstallCached& install,
                                         const OnDecided& onDecided,
                                         const OnSourceProblem& onSourceProblem) {
    std::vector<Pending> pending;
    pending.resize(config.destinations.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        pending[i].destination = &config.destinations[i];
        pending[i].onDecided = &onDecided;
    }
    const Cache cache(config.cache, config.lockWait);
    try {
        runStages(config, pending, cache, install);
    } catch (const Failure& caught) {
        const Failure failure = withUnitHint(caught);
        if (onSourceProblem) onSourceProblem(failure);
        refuseTheRest(pending, failure);
    }
    for (auto& item : pending) item.release();
    std::vector<DestinationReport> reports;
    for (const auto& item : pending) reports.push_back(item.report);
    return reports;
}

namespace {

// Messages quote every name they hold; what is left (libcurl's own words)
// is kept on the line.
std::string oneLine(std::string detail) {
    std::replace_if(
        detail.begin(), detail.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return detail;
}

}  // namespace

cli::Failure withUnitHint(const cli::Failure& failure) {
    const std::string what = failure.what();
    if (what.find(std::strerror(EROFS)) == std::string::npos) return failure;
    return cli::Failure(
        cli::reason::config,
        what +
            "; run as manifest-install-update.service, the file system is read-only for it but "
            "for the directories its unit makes writable: add the directory named here with a "
            "drop-in (systemctl edit manifest-install-update.service, then under [Service] "
            "ReadWritePaths=-DIRECTORY)");
}

std::string sourceLine(const std::string& source, const cli::Failure& failure) {
    return "source\t" + cli::fieldText(source) + "\t" + failure.reason.word + "\t" +
           oneLine(failure.what()) + "\n";
}

const char* statusWord(UpdateStatus status) {
    static constexpr const char* statusText[] = {"installed", "current", "refused",
                                                 "would-install"};
    return statusText[static_cast<int>(status)];
}

std::string reportLine(const DestinationReport& report) {
    const std::string detail = oneLine(report.detail);
    return std::string(statusWord(report.status)) + "\t" +
           cli::fieldText(report.destination->path) + "\t" + report.reason.word + "\t" + detail +
           "\n";
}

int severity(int status) {
    switch (status) {
        case 0: return 0;
        case 75: return 1;
        case 78: return 2;
        default: return 3;
    }
}

int runStatus(const std::vector<DestinationReport>& reports) {
    int status = 0;
    for (const auto& report : reports) {
        if (severity(report.reason.status) > severity(status)) status = report.reason.status;
    }
    return status;
}

}  // namespace installer
