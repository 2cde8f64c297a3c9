// The publisher's ledger of one release series: every signature of the
// series with the key that made it, and every key the series adopted, so
// that a volg is never given to two different releases, whichever key signs
// (format: docs/ledger.md).
//
// The ledger is locked (flock) from the moment it is opened until this
// run's lines are appended and synced, so two runs on one machine cannot
// both take a volg; the records are durable before any envelope is
// released, so a crash cannot lose one. It is read line by line, once per
// judgement, never held whole: its size is unbounded, the memory it takes is
// not. A malformed ledger is refused, naming the file and line; it is never
// ignored or rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/release_index.hpp"
#include "core/file.hpp"

namespace sign {

// No line of a well-formed ledger is longer.
inline constexpr std::size_t maxLedgerLineBytes = 256;

// A series adopts a key by hand, once per rotation: more keys than this is
// a ledger made to exhaust memory, not a series.
inline constexpr std::size_t maxSeriesKeys = 1000;

// How far above the series' next volg a run may go without
// --allow-volg-jump: room for releases numbered by hand, while a slip of a
// digit is caught long before the last volg, 2^63-1.
inline constexpr std::int64_t maxVolgStep = 1000;

// What one signature covers: naam and sha256.
using Signed = std::pair<std::string, std::string>;

struct LedgerRecord {
    std::int64_t volg = 0;
    std::string naam;
    std::string sha256;
    std::string key;
    std::size_t line = 0;
};

class Ledger {
public:
    // Opens the ledger at `path`, locks it and checks every line. A missing
    // ledger is created (empty) when `create`, else refused.
    Ledger(const std::string& path, bool create);

    // Refuses a key the series has not adopted. A ledger with no key yet
    // takes any key: its first signature starts the series.
    void requireMember(const std::string& publicKeyText) const;

    const std::string& path() const { return path_; }

    // Whether the ledger holds a series (a key), or its first signature
    // would start one.
    bool holdsSeries() const { return !summary_.keys.empty(); }

    // The highest volg recorded (0 for none), and the smallest above it.
    std::int64_t highestVolg() const { return summary_.highest; }
    std::int64_t nextVolg() const;

    // Refuses, unless `allowJump`, a new volg more than maxVolgStep above
    // nextVolg(): one slip of a digit (or one stolen key) could otherwise
    // take the series to its last volg, after which nothing can follow.
    void requireWithinStep(std::int64_t volg, bool allowJump) const;

    // What names and the volg alone decide, before anything is hashed:
    // refuses a volg that is not new when a name was not signed under it.
    void requireNamesAllowed(std::int64_t volg, const std::vector<std::string>& naams) const;

    // Refuses signing `items` under `volg` unless volg is greater than every
    // recorded volg, or every item is recorded under exactly that volg; and
    // refuses, unless `allowRollback`, a new volg for a naam and sha256
    // already signed under an earlier one.
    void requireAllowed(std::int64_t volg, const std::vector<Signed>& items,
                        bool allowRollback) const;

    // The signature of `naam` (with `sha256`, when given) under the highest
    // volg, if any: for a release index, the series' latest index.
    std::optional<LedgerRecord> latestOf(const std::string& naam,
                                         std::string_view sha256 = {}) const;

    // Refuses, naming the first, an entry the series never signed with
    // exactly its naam, sha256 and volg: an index lists only the series'
    // own releases.
    void requireRecorded(const std::vector<cli::IndexEntry>& entries) const;

    // The text of every key the series adopted, in order.
    std::vector<std::string> keyTexts() const;

    // Appends one line per item and key, each item signed by every one of
    // `publicKeyTexts`, and syncs them; the first signature of a series
    // adopts the run's keys.
    void record(std::int64_t volg, const std::vector<Signed>& items,
                const std::vector<std::string>& publicKeyTexts, std::int64_t now);

    // The same for releases under volgs of their own, in one write: each
    // signed again, under the volg it has, by every one of `publicKeyTexts`.
    void record(const std::vector<std::pair<std::int64_t, Signed>>& releases,
                const std::vector<std::string>& publicKeyTexts, std::int64_t now);

    // Appends the line that adopts `publicKeyText` into the series after its
    // highest volg, and syncs it. Returns the line that already adopted it,
    // writing nothing, when the series has it.
    std::optional<std::size_t> adopt(const std::string& publicKeyText, std::int64_t now);

    // What the ledger's lines said when it was opened.
    struct Summary {
        std::vector<std::pair<std::string, std::size_t>> keys;  // each key and its line
        std::int64_t highest = 0;
        std::size_t highestLine = 0;
    };

private:
    template <typename Visit>
    Summary scan(Visit visit) const;
    void requireSignedUnder(std::int64_t volg, const std::vector<Signed>& items,
                            bool bySha256) const;
    [[noreturn]] void refuseRollback(const LedgerRecord& before, std::int64_t volg) const;
    void append(const std::string& lines);
    std::string named() const;

    std::string path_;
    mv::Descriptor fd_;
    Summary summary_;
    bool empty_ = true;
};

}  // namespace sign
