/*
 * Keeps a series' signatures in a text file that is added to at its end, and judges from it which
 * volg a release may take. Opening takes an exclusive lock and scans the whole file into a summary
 * of the keys and the highest volg. The quick checks use that summary, while those that need
 * single records scan the file again, so every answer comes from lines that passed the same syntax
 * checks. record and adopt build their lines in memory and pass them to append, which syncs them.
 * What they write must satisfy scan, or the next opening refuses the ledger.
 */
#include "sign/ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/envelope.hpp"
#include "core/manifest.hpp"
#include "sign/times.hpp"

namespace sign {

using cli::Failure;
using cli::quote;
using cli::withErrno;

namespace {

constexpr std::string_view firstLine = "manifest-sign-ledger 2";
// Ledgers written before a series could adopt a key name their one key on
// the first line; they are read as a series that began with it.
constexpr std::string_view firstLineOfOneKey = "manifest-sign-ledger 1 ";

[[noreturn]] void malformed(const std::string& name, std::size_t line, const std::string& why) {
    throw Failure(name + " line " + std::to_string(line) + ": " + why +
                  "; a ledger is never ignored: mend the line or move the file away");
}

// Empty fields are kept, so a doubled or trailing space changes the count and the line is refused:
// "a " gives "a" and "". An empty line gives one empty field, which is why scan may read fields[0]
// unasked. The views point into `line` and last no longer than it does.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return fields;
}

// Accepts one spelling per number: 7 passes, while 007, +7 and -7 do not. Zero passes here, and
// scan refuses it separately where a volg must be at least 1.
std::optional<std::int64_t> numberIn(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        text[0] == '+' || text[0] == '-' || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    return value;
}

bool isKeyText(std::string_view text) {
    return text.size() == 43 && mv::keyFromText(text).has_value();
}

bool isSigningTime(std::string_view text) {
    // The length pins the text to the 20 characters of YYYY-MM-DDTHH:MM:SSZ, whatever other forms
    // parseUtc may take.
    return text.size() == 20 && parseUtc(text).has_value();
}

// Calls `take` with each line of `fd` from its start, numbered from 1,
// without its line feed; a line longer than maxLedgerLineBytes or not ended
// by one is refused.
template <typename Take>
void forEachLine(int fd, const std::string& name, Take take) {
    // Every scan starts over from the first byte. Moving the offset does not affect append, since
    // O_APPEND writes at the end regardless.
    if (::lseek(fd, 0, SEEK_SET) != 0) throw Failure(withErrno("cannot read the " + name));
    std::string line;
    std::size_t number = 1;
    char buffer[16384];
    for (;;) {
        const std::size_t got = cli::readSome(fd, buffer, sizeof buffer, name);
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                // The view is into a buffer cleared right after the call, so `take` must copy what
                // it wants to keep.
                take(std::string_view(line), number++);
                line.clear();
            } else if (line.size() == maxLedgerLineBytes) {
                malformed(name, number,
                          "longer than " + std::to_string(maxLedgerLineBytes) + " bytes");
            } else {
                line += buffer[i];
            }
        }
        // A read that does not fill the buffer is taken as the end of the file. When the size is
        // an exact multiple of the buffer, one more read returns 0 and ends the loop.
        if (got < sizeof buffer) break;
    }
    if (!line.empty()) malformed(name, number, "cut short (no line feed at its end)");
}

// "volg 8 TARQ-OS-tool-1.1.pkg"
std::string shownRelease(const LedgerRecord& record) {
    return "volg " + std::to_string(record.volg) + " " + record.naam;
}

}  // namespace

std::string Ledger::named() const {
    return "ledger " + quote(path_);
}

// Reads every line from the start, checks it, keeps what the summary holds,
// and hands each signature to `visit`. A key line must continue from the
// highest volg before it, and a signature must name a key adopted before it:
// a ledger that says otherwise was changed by hand.
template <typename Visit>
Ledger::Summary Ledger::scan(Visit visit) const {
    Summary seen;
    std::map<std::string, std::size_t, std::less<>> keys;
    bool oneKeyForm = false;
    const std::string name = named();
    forEachLine(fd_.get(), name, [&](std::string_view line, std::size_t number) {
        const auto fields = fieldsOf(line);
        if (number == 1) {
            // The min keeps substr from throwing on a first line shorter than the prefix; the key
            // is then empty and the line is refused below.
            const std::string_view key =
                line.substr(std::min(line.size(), firstLineOfOneKey.size()));
            if (line.starts_with(firstLineOfOneKey) && isKeyText(key)) {
                oneKeyForm = true;
                keys.emplace(key, number);
                seen.keys.emplace_back(key, number);
            } else if (line != firstLine) {
                malformed(name, number, "not '" + std::string(firstLine) + "'");
            }
            return;
        }
        if (fields[0] == "key") {
            if (fields.size() != 5 || fields[2] != "after" || !isKeyText(fields[1]) ||
                !numberIn(fields[3]) || !isSigningTime(fields[4])) {
                malformed(name, number, "not 'key PUBLIC_KEY after VOLG ADOPTED-AT'");
            }
            // With 8 as the highest volg so far, the line must say "after 8". Signatures removed
            // or inserted above a key line show up here when they change that highest volg.
            if (*numberIn(fields[3]) != seen.highest) {
                malformed(name, number,
                          "the key is adopted after volg " + std::string(fields[3]) +
                              ", but the highest volg before it is " +
                              std::to_string(seen.highest));
            }
            if (const auto before = keys.find(fields[1]); before != keys.end()) {
                malformed(name, number,
                          "the key was adopted before, on line " + std::to_string(before->second));
            }
            if (keys.size() == maxSeriesKeys) {
                malformed(name, number, "more than " + std::to_string(maxSeriesKeys) + " keys");
            }
            keys.emplace(fields[1], number);
            seen.keys.emplace_back(fields[1], number);
            return;
        }
        // Four fields are allowed only under the older first line, where the signer is the key
        // named there. Such a ledger may adopt further keys, and its later lines then have five
        // fields.
        if (fields.size() != 5 && !(oneKeyForm && fields.size() == 4)) {
            malformed(name, number, "not VOLG NAAM SHA256 SIGNED-AT KEY");
        }
        LedgerRecord record;
        const auto volg = numberIn(fields[0]);
        if (!volg || !mv::countFits(*volg)) {
            malformed(name, number, "volg " + quote(fields[0]) + " is not an integer from 1");
        }
        if (!mv::naamFits(fields[1]))
            malformed(name, number, "naam " + quote(fields[1]) + " is invalid");
        if (!mv::sha256Fits(fields[2])) {
            malformed(name, number,
                      "sha256 " + quote(fields[2]) + " is not 64 lowercase hex digits");
        }
        if (!isSigningTime(fields[3])) {
            malformed(name, number,
                      "signing time " + quote(fields[3]) + " is not YYYY-MM-DDTHH:MM:SSZ");
        }
        const std::string_view key = fields.size() == 5 ? fields[4] : seen.keys.front().first;
        // Also refuses a signature that stands before the first key line, as no key is known by
        // then.
        if (!keys.contains(key)) {
            malformed(name, number,
                      "signed by the key " + quote(key) + ", which the series has not adopted");
        }
        record.volg = *volg;
        record.naam = fields[1];
        record.sha256 = fields[2];
        record.key = key;
        record.line = number;
        // Volgs need not rise from line to line, since re-signing an old release adds a lower one.
        // The strict comparison makes highestLine the first line that reached the highest volg.
        if (record.volg > seen.highest) {
            seen.highest = record.volg;
            seen.highestLine = number;
        }
        visit(record);
    });
    return seen;
}

Ledger::Ledger(const std::string& path, bool create) : path_(path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a special file, which the fstat check then turns away.
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) fd_ = mv::Descriptor(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644));
    const bool created = fd_.valid();
    // O_EXCL above tells a file made by this run from one that was there, and EEXIST leads to a
    // plain open. Any other failure to create falls through to the refusal.
    if (!created && (!create || errno == EEXIST)) fd_ = mv::Descriptor(::open(path.c_str(), flags));
    if (!fd_.valid()) throw Failure(withErrno("cannot open the " + named()));
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw Failure("the " + named() + " is not a regular file");
    }
    // Syncs the new name into its directory; syncing the file alone need not make its name last
    // through a crash.
    if (created) cli::syncDirectoryOf(path);
    // Held until this run's lines are synced: a second run on this machine
    // waits here, then reads them.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw Failure(withErrno("cannot lock the " + named()));
    }
    // Run after the lock is held, so the summary includes what an earlier holder wrote. An empty
    // file passes with no keys, as there is no first line to check.
    summary_ = scan([](const LedgerRecord&) {});
    // The scan read to the end, under the lock.
    empty_ = ::lseek(fd_.get(), 0, SEEK_END) == 0;
}

void Ledger::requireMember(const std::string& publicKeyText) const {
    const auto& keys = summary_.keys;
    // A ledger without keys accepts any key; the first record adopts the run's keys.
    if (keys.empty()) return;
    const bool member = std::any_of(keys.begin(), keys.end(),
                                    [&](const auto& key) { return key.first == publicKeyText; });
    if (member) return;
    throw Failure(named() + " is the series of the key " + keys.back().first +
                  (keys.size() > 1 ? " and " + std::to_string(keys.size() - 1) + " before it"
                                   : std::string()) +
                  ", not of " + publicKeyText +
                  "; to continue this series with the new key, adopt it first: manifest-sign "
                  "adopt --ledger " +
                  quote(path_) + " --key " + publicKeyText +
                  "; for a series of its own, give its "
                  "own ledger with --ledger FILE");
}

std::int64_t Ledger::nextVolg() const {
    // Adding 1 to the largest 64-bit value would overflow.
    if (summary_.highest == std::numeric_limits<std::int64_t>::max()) {
        throw Failure(named() + ": every volg is used");
    }
    return summary_.highest + 1;
}

void Ledger::requireWithinStep(std::int64_t volg, bool allowJump) const {
    // A volg that is not above the highest is judged by requireAllowed instead. With 8 as the
    // highest, next is 9: volg 9 + maxVolgStep passes and the one after it is refused. The early
    // return also ensures that volg - next is not negative.
    if (allowJump || volg <= summary_.highest) return;
    const std::int64_t next = nextVolg();
    if (volg - next <= maxVolgStep) return;
    throw Failure("volg " + std::to_string(volg) + " is " + std::to_string(volg - next) +
                  " above the series' next volg " + std::to_string(next) + " (" + named() +
                  "): a volg more than " + std::to_string(maxVolgStep) +
                  " above next is refused, since every later release must be numbered above it "
                  "and the series ends at 9223372036854775807; use --volg next, or give "
                  "--allow-volg-jump if the jump is meant");
}

namespace {

// Where each of a run's names stands among its items.
std::unordered_map<std::string, std::size_t> indexByNaam(const std::vector<Signed>& items) {
    // Lets one pass over the ledger judge all items of a run, instead of one pass per item. The
    // naams should be distinct, since emplace keeps the first index of a repeated one.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
    return index;
}

// The item `record` is about: the same naam, and the same sha256 when
// `bySha256`.
std::optional<std::size_t> itemOf(const std::unordered_map<std::string, std::size_t>& index,
                                  const std::vector<Signed>& items, const LedgerRecord& record,
                                  bool bySha256) {
    const auto at = index.find(record.naam);
    if (at == index.end() || (bySha256 && items[at->second].second != record.sha256)) {
        return std::nullopt;
    }
    return at->second;
}

}  // namespace

std::optional<LedgerRecord> Ledger::latestOf(const std::string& naam,
                                             std::string_view sha256) const {
    std::optional<LedgerRecord> latest;
    scan([&](const LedgerRecord& record) {
        // An empty sha256 matches every record of the naam. On equal volgs the later line wins, so
        // a re-signed release yields its newest record.
        if (record.naam != naam || (!sha256.empty() && record.sha256 != sha256)) return;
        if (!latest || record.volg >= latest->volg) latest = record;
    });
    return latest;
}

void Ledger::requireRecorded(const std::vector<cli::IndexEntry>& entries) const {
    const auto keyOf = [](std::string_view naam, std::string_view sha256, std::int64_t volg) {
        return std::string(naam) + " " + std::string(sha256) + " " + std::to_string(volg);
    };
    // Starts with every entry and strikes out those the scan meets; what is left was not recorded
    // under that naam, sha256 and volg together.
    std::unordered_map<std::string, std::size_t> unseen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        unseen.emplace(keyOf(entries[i].naam, entries[i].sha256, entries[i].volg), i);
    }
    scan([&](const LedgerRecord& record) {
        unseen.erase(keyOf(record.naam, record.sha256, record.volg));
    });
    if (unseen.empty()) return;
    // The map has no useful order, so the smallest index is sought to name the first missing entry
    // as the index lists them.
    std::size_t first = entries.size();
    for (const auto& [key, i] : unseen) first = std::min(first, i);
    const auto& entry = entries[first];
    throw Failure(named() + " does not record " + entry.naam + " sha256 " + entry.sha256 +
                  " under volg " + std::to_string(entry.volg) +
                  ": an index lists only releases of its own series (is this the series' "
                  "ledger? give it with --ledger FILE)");
}

std::vector<std::string> Ledger::keyTexts() const {
    std::vector<std::string> texts;
    for (const auto& [text, line] : summary_.keys) texts.push_back(text);
    return texts;
}

// Can be asked before any sha256 is known: the empty texts are not compared, because bySha256 is
// false. Passing here does not replace requireAllowed, which compares the contents too.
void Ledger::requireNamesAllowed(std::int64_t volg, const std::vector<std::string>& naams) const {
    if (volg > summary_.highest) return;
    std::vector<Signed> items;
    for (const auto& naam : naams) items.emplace_back(naam, "");
    requireSignedUnder(volg, items, false);
}

void Ledger::requireAllowed(std::int64_t volg, const std::vector<Signed>& items,
                            bool allowRollback) const {
    // With 8 as the highest, volg 8 passes only for a naam and sha256 already recorded under 8.
    // --allow-rollback does not loosen this, as it is looked at afterwards.
    if (volg <= summary_.highest) return requireSignedUnder(volg, items, true);
    if (allowRollback) return;
    // A new volg for a release signed before would make it newer than
    // everything signed since: consumers would take it as an upgrade.
    const auto index = indexByNaam(items);
    std::vector<std::optional<LedgerRecord>> earlier(items.size());
    scan([&](const LedgerRecord& record) {
        const auto i = itemOf(index, items, record, true);
        // Keeps the highest volg each item was signed under, and the first line of it when several
        // keys signed. A match is refused even if nothing was signed since: a release recorded as
        // volg 8 may not come back as 9.
        if (i && (!earlier[*i] || record.volg > earlier[*i]->volg)) earlier[*i] = record;
    });
    for (const auto& before : earlier) {
        if (before) refuseRollback(*before, volg);
    }
}

// A volg that is not new is allowed only for what was signed under it:
// each item's naam (and its sha256, when `bySha256`) recorded under `volg`.
void Ledger::requireSignedUnder(std::int64_t volg, const std::vector<Signed>& items,
                                bool bySha256) const {
    // The signing key is not compared, so a key adopted later can add its signature to an old
    // release under the old volg.
    const auto index = indexByNaam(items);
    std::vector<bool> found(items.size(), false);
    std::optional<LedgerRecord> taken;
    scan([&](const LedgerRecord& record) {
        if (record.volg != volg) return;
        if (!taken) taken = record;
        if (const auto i = itemOf(index, items, record, bySha256)) found[*i] = true;
    });
    // With volgs 5 and 8 recorded, another release under 5 is told what 5 was given to, while any
    // release under 6, which was skipped, is told that 6 is not above 8.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (found[i]) continue;
        // When the highest volg is the largest possible, nextVolg throws here and its message is
        // the one shown; the run is refused either way.
        const std::string fix = "; use --volg next (" + std::to_string(nextVolg()) + ")";
        const std::string sha256 = bySha256 ? " sha256 " + items[i].second : "";
        if (taken) {
            throw Failure("volg " + std::to_string(volg) + " was given to " + taken->naam +
                          " sha256 " + taken->sha256 + " (" + named() + " line " +
                          std::to_string(taken->line) + "), not to " + items[i].first + sha256 +
                          "; a volg is re-used only to re-sign the same naam and sha256" + fix);
        }
        throw Failure("volg " + std::to_string(volg) + " is not greater than volg " +
                      std::to_string(summary_.highest) + ", which this series signed before (" +
                      named() + " line " + std::to_string(summary_.highestLine) +
                      "); consumers would refuse it as a replay" + fix);
    }
}

void Ledger::refuseRollback(const LedgerRecord& before, std::int64_t volg) const {
    constexpr std::size_t shownAtMost = 3;
    std::vector<std::string> since;
    std::size_t more = 0;
    scan([&](const LedgerRecord& record) {
        if (record.volg <= before.volg) return;
        const std::string shown = shownRelease(record);
        // Several keys put the same release on several lines, so one already shown is passed over.
        // Beyond three, lines are counted rather than releases: volgs 9 to 12 signed by two keys
        // show 9, 10 and 11 "and 2 signatures more".
        if (std::find(since.begin(), since.end(), shown) != since.end()) return;
        if (since.size() < shownAtMost) {
            since.push_back(shown);
        } else {
            ++more;
        }
    });
    std::string list;
    for (const auto& shown : since) list += (list.empty() ? "" : ", ") + shown;
    if (more > 0) list += " and " + std::to_string(more) + " signatures more";
    throw Failure(
        before.naam + " sha256 " + before.sha256 + " was signed as volg " +
        std::to_string(before.volg) + " (" + named() + " line " + std::to_string(before.line) +
        "); signed since: " + (list.empty() ? "nothing" : list) + "; volg " + std::to_string(volg) +
        " would make this older release newer than those: re-sign it under volg " +
        std::to_string(before.volg) +
        " to extend geldig_tot, or give --allow-rollback if it is meant to replace "
        "them");
}

void Ledger::append(const std::string& lines) {
    // One write on a descriptor opened O_APPEND: the lines land at the end
    // together.
    cli::writeWhole(fd_.get(), lines, "the " + named());
    // Until this succeeds, a crash could lose lines for signatures already made, and their volg
    // would look free again.
    if (::fsync(fd_.get()) != 0) throw Failure(withErrno("cannot sync the " + named()));
    // Keeps a second record on the same object from writing the first line again.
    empty_ = false;
}

namespace {

// The form scan checks; `after` has to be the highest volg recorded before the line.
std::string keyLine(const std::string& publicKeyText, std::int64_t after, std::int64_t now) {
    return "key " + publicKeyText + " after " + std::to_string(after) + " " + utcText(now) + "\n";
}

}  // namespace

void Ledger::record(std::int64_t volg, const std::vector<Signed>& items,
                    const std::vector<std::string>& publicKeyTexts, std::int64_t now) {
    std::vector<std::pair<std::int64_t, Signed>> releases;
    for (const auto& item : items) releases.emplace_back(volg, item);
    record(releases, publicKeyTexts, now);
}

void Ledger::record(const std::vector<std::pair<std::int64_t, Signed>>& releases,
                    const std::vector<std::string>& publicKeyTexts, std::int64_t now) {
    std::string lines;
    if (empty_) lines = std::string(firstLine) + "\n";
    // The first signature of a new series adopts its keys.
    if (summary_.keys.empty()) {
        // Key lines go before the signatures, because scan refuses a signer not yet adopted. They
        // share one `after`, as no signature stands between them. Adding the keys to the summary
        // stops a second record from adopting them again; 0 stands in for a line number that is
        // not worked out here.
        for (const auto& key : publicKeyTexts) {
            lines += keyLine(key, summary_.highest, now);
            summary_.keys.emplace_back(key, 0);
        }
    }
    const std::string signedAt = utcText(now);
    // Two keys and two releases give four lines, both releases of the first key before those of
    // the second. They go out in a single append with any key lines.
    for (const auto& key : publicKeyTexts) {
        for (const auto& [volg, item] : releases) {
            lines += std::to_string(volg) + " " + item.first + " " + item.second + " " + signedAt +
                     " " + key + "\n";
        }
    }
    append(lines);
}

// Returns the line that adopted the key before and writes nothing then; an absent result means
// that the key was added now.
std::optional<std::size_t> Ledger::adopt(const std::string& publicKeyText, std::int64_t now) {
    const auto& keys = summary_.keys;
    if (keys.empty()) {
        throw Failure(named() +
                      " holds no series yet: a series begins with the first signature of its "
                      "first key, and adopts later keys after that");
    }
    for (const auto& [key, line] : keys) {
        if (key == publicKeyText) return line;
    }
    append(keyLine(publicKeyText, summary_.highest, now));
    return std::nullopt;
}

}  // namespace sign
