// The newest release index a machine accepted from one source, kept apart
// from the destinations' states: a destination that stays current keeps the
// index it was installed under, so only this record stops an index older
// than the newest one seen (a mirror replaying one that lists a release a
// later index withdrew) from reaching any destination.
//
// `update` keeps one per source and index naam, in its index-state
// directory (by default the directory of the first destination's state),
// named index-NAAM-HASH.state, HASH the first 16 hex digits of the SHA-256
// of the configured source. It is kept under a state's rules
// (install/state.hpp: a regular file of this user or root that no other may
// write, STATE.lock beside it, replaced atomically and durably):
//
//   manifest-install index-state 1
//   source SOURCE
//   index-naam NAAM
//   index-volg N
//   index-sha256 HEX
//   index-keys KEY [KEY...]
//   unnamed-keys KEY [KEY...]
//
// index-keys are the keys that vouched for that index (as in a state of
// version 4); unnamed-keys, the keys of the keyring in force when the record
// was first written that could sign the index, stand for the keys of an
// index recorded by a state that names none (version 3, written before keys
// were recorded).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/keyring.hpp"
#include "install/admission.hpp"
#include "install/state.hpp"

namespace installer {

inline constexpr std::size_t maxIndexRecordBytes = 16 * 1024;

struct IndexRecord {
    std::string source;
    AcceptedIndex index;
    std::vector<std::string> unnamedKeys;
};

std::string indexRecordText(const IndexRecord& record);
// Throws Failure naming `shownPath` and the rule.
IndexRecord parseIndexRecord(std::string_view text, const std::string& shownPath);

// The record's file name in its directory, for `source` and `indexNaam`.
std::string indexRecordName(const std::string& source, const std::string& indexNaam);

// The index as a state or this record keeps it: naam, volg, sha256 and the
// keys that vouched for it (those that counted and the release keys that
// vouched, the first maxRecordedIndexKeys in keyring order).
AcceptedIndex acceptedIndexOf(const Admitted& index);

// Whether the recorded index still binds under `keyring`: every key that
// vouched for it is still in the keyring, not revoked, and with a scope
// that covers its naam. A record that names no keys stands for
// `unnamedKeys`; with none of those either, it binds.
bool indexStillBinds(const Keyring& keyring, const AcceptedIndex& recorded,
                     const std::vector<std::string>& unnamedKeys);

// The keys of `keyring` that could sign the index `naam` (trusted, in scope).
std::vector<std::string> keysThatMaySign(const Keyring& keyring, const std::string& naam,
                                         std::int64_t at);

// Why `presented` may not follow `recorded` (older, or another index under
// its volg), as a refusal naming `shown`; empty when it may.
std::string indexRegression(const AcceptedIndex& recorded, const AcceptedIndex& presented,
                            const std::string& shown);

}  // namespace installer
