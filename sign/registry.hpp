// Which release series each key belongs to, on this machine: one small file
// per key, $XDG_CONFIG_HOME/manifest-sign/PUBKEY.series (~/.config when
// unset), listing the ledger of every series the key signed in or was
// adopted into. A key's default ledger follows the key (SECRET_FILE.ledger),
// so a new key's default ledger is empty: without this record, a run that
// forgot --ledger would start a new series at volg 1, which every consumer
// of the key's real series refuses as older. With it, such a run is refused
// and names the ledger to give; a new series is started only on purpose
// (--new-series).
//
// Format: the line "manifest-sign-series 1", then one absolute path per
// line, each ended by a line feed. A malformed file is refused, naming the
// line; it is never ignored or rewritten. The record is a guard for the
// publisher's slips, not a lock: a ledger it names that no longer exists,
// or is empty, holds no series and is passed over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sign {

// A record names a few ledgers; a larger file is not one.
inline constexpr std::size_t maxRegistryBytes = 64 * 1024;

// The signer's own directory, $XDG_CONFIG_HOME/manifest-sign or
// ~/.config/manifest-sign, made with mode 0700 where missing when `make`;
// absent when neither variable names an absolute path. An existing one is
// refused, saying how to mend it, unless it is a directory that belongs to
// this user or root and that neither group nor others may write (as the
// installer's state): another user who could change it could remove a
// key's record. Each record in it is held to the same rule.
std::optional<std::string> configDirectory(bool make);

// Refuses, saying how to mend it, a records directory or a record of one
// of `keyTexts` that breaks the rule above (or the record's format): before
// a run signs or records anything.
void requireTrustedRecords(const std::vector<std::string>& keyTexts);

// The ledgers recorded for the key `keyText`, in the order recorded; none
// when there is no record (or no directory for one).
std::vector<std::string> seriesOf(const std::string& keyText);

// Every key with a record here: the keys that signed on this machine, or
// were adopted on it. Empty when there is no directory for records.
std::vector<std::string> recordedKeys();

// Records that `keyText` belongs to the series whose ledger is at
// `ledgerPath` (written as an absolute path), unless it is recorded
// already. A record that cannot be written is reported on stderr and the
// run goes on: the ledger and the envelopes are what matter.
void recordSeries(const std::string& keyText, const std::string& ledgerPath);

// Refuses a run whose ledger at `ledgerPath` holds no series yet
// (`holdsSeries` false: its first signature would start one) when a key of
// `keyTexts` belongs to a series recorded in another ledger that holds one,
// naming that ledger; unless `newSeries`. Refuses `newSeries` for a ledger
// that already holds a series.
void requireSeriesOnPurpose(bool holdsSeries, const std::string& ledgerPath,
                            const std::vector<std::string>& keyTexts, bool newSeries);

}  // namespace sign
