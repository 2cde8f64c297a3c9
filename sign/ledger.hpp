// The publisher's ledger: what one key has signed, so that a volg is never
// given to two different releases (format: docs/ledger.md).
//
// One line per signature, "VOLG NAAM SHA256 SIGNED-AT", after a first line
// naming the key. The ledger is locked (flock) from the moment it is read
// until this run's records are appended and synced, so two runs on one
// machine cannot both take a volg; the records are durable before any
// envelope is released, so a crash cannot lose one. A malformed ledger is
// refused, naming the file and line; it is never ignored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/file.hpp"

namespace sign {

// No line of a well-formed ledger is longer; the file is read line by line
// against this limit, so its size is unbounded but its memory is not.
inline constexpr std::size_t maxLedgerLineBytes = 256;

// What one signature covers: naam and sha256.
using Signed = std::pair<std::string, std::string>;

struct LedgerRecord {
    std::int64_t volg = 0;
    std::string naam;
    std::string sha256;
    std::size_t line = 0;
};

class Ledger {
public:
    // Opens the ledger at `path` (created when missing), locks it, and reads
    // it. Refuses a ledger written for another key than `publicKeyText`.
    Ledger(const std::string& path, const std::string& publicKeyText);

    // Reads the ledger at `path` without a key to compare or a lock to take,
    // for showing it.
    static std::vector<LedgerRecord> read(const std::string& path, std::string& publicKeyText);

    // The smallest volg greater than every volg recorded (1 for none).
    std::int64_t nextVolg() const;

    // Refuses signing `items` under `volg` unless volg is greater than every
    // recorded volg, or every item is recorded under exactly that volg.
    void requireAllowed(std::int64_t volg, const std::vector<Signed>& items) const;

    // Appends one line per item and syncs it.
    void record(std::int64_t volg, const std::vector<Signed>& items, std::int64_t now);

private:
    std::string path_;
    std::string publicKeyText_;
    mv::Descriptor fd_;
    std::vector<LedgerRecord> records_;
    bool hasHeader_ = false;
};

}  // namespace sign
