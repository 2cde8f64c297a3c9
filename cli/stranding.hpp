// Whether a keyring could still admit what a machine depends on: the one
// judgement the installer makes before it takes a keyring or revocation
// release (install/install.cpp) and the signer makes before it signs one
// (sign/keyring_release.cpp), so that no slip leaves a machine with a
// keyring under which nothing can reach it again, its own correction
// included.
//
// Every judgement counts the keys trusted at the given instant (not
// revoked, within their window), within their scopes, against the
// keyring's thresholds:
//
// - a naam (a keyring or revocation list's successor): the keys whose scope
//   covers it, at least the threshold for it (one key by default);
// - a release index I: the same, and besides, at least one of those keys
//   is not a key for the index alone. A key whose scope is exactly I (a
//   pattern with no "*", which matches I and nothing else) is an index
//   key: its envelope counts only beside the envelope of another key of
//   the same naam, sha256 and volg, so index keys alone never admit it;
// - a series (a pattern, as a destination is bound to): every release of
//   the series must stay possible, so a key counts when its scope holds
//   every naam the series matches (no scope, or a scope whose matches
//   include all of the series'), and the series needs the highest
//   threshold whose pattern matches any naam of the series. A key whose
//   scope covers only part of a series, or a threshold that asks more of
//   part of it, is judged as if it held for all of it: the judgement errs
//   towards refusing a keyring, never towards stranding a machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/keyring.hpp"

namespace installer {

// What a machine depends on, each of which a keyring it takes must still
// be able to admit.
struct Dependencies {
    std::string successor;             // the keyring or revocation release's own naam
    std::vector<std::string> indexes;  // the release index (or indexes) it follows
    std::vector<std::string> series;   // the series of its destinations
};

// Whether every naam `inner` matches is matched by `outer` too (both
// patterns as cli/series.hpp writes them; an exact naam is a pattern).
bool seriesWithin(std::string_view inner, std::string_view outer);

// Whether some naam is matched by both `a` and `b`.
bool seriesMeet(std::string_view a, std::string_view b);

// Why `keyring` could not admit another release named `naam` at `at` (as
// its own successor), or "".
std::string successorStranded(const Keyring& keyring, const std::string& naam, std::int64_t at);

// Why `keyring` could not admit the index `indexNaam` at `at`, or "".
std::string indexStranded(const Keyring& keyring, const std::string& indexNaam, std::int64_t at);

// Why `keyring` could not admit every release of the series `pattern` at
// `at`, or "".
std::string seriesStranded(const Keyring& keyring, const std::string& pattern, std::int64_t at);

// The first of the three above that finds a problem with `needs`, or "".
std::string strandingProblem(const Keyring& keyring, const Dependencies& needs, std::int64_t at);

}  // namespace installer
