// The consumer's side of a release index (docs/index.md): the index file
// and its envelope taken only as any package is (a trusted key, naam the
// index file's name, geldig_tot ahead), the file read line by line as it is
// hashed, so the entries seen are exactly the bytes the envelope covers and
// memory does not grow with the index. Which index a state accepted last is
// install/state.hpp's business; what a mirror must hold is the mirror's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/options.hpp"
#include "cli/release_index.hpp"
#include "install/admission.hpp"

namespace installer {

// --index INDEX_ENVELOPE and --index-file INDEX, given together or not at
// all; absent when neither is given.
struct IndexFiles {
    std::string envelopePath;
    std::string path;
};
std::optional<IndexFiles> indexFilesFrom(const cli::Options& options);

// The index admitted by admitIndex (its envelope and the others beside it,
// releaseEnvelopes); `visit` has seen every entry. Throws Failure naming
// the envelope or the index and the rule: not admitted (an expired index
// with the publisher's mend), a file that is not an index or whose sha256
// is not the envelope's, or an entry whose volg is above the index's own
// (an index lists releases signed before it).
Admitted readIndex(const Keyring& keyring, const IndexFiles& files, std::int64_t at,
                   const cli::IndexReader::Visit& visit);

// The index `admitted` (admitIndex) read from `files.path` as readIndex
// reads it; `files.envelopePath` is only named in messages.
Admitted readAdmittedIndex(Admitted admitted, const IndexFiles& files,
                           const cli::IndexReader::Visit& visit);

// The refusal of an index admitIndex found expired: what the publisher
// must do about it.
[[noreturn]] void refuseStaleIndex(const Expired& expired);

// requireStillValid for the index's envelope, saying, when it has expired,
// that the publisher must sign it again.
void requireIndexStillValid(const Keyring& keyring, const Admitted& index, std::int64_t at);

// The envelope's `manifest` is the release the index lists as `listed`:
// the same sha256 and volg, and the same grootte when both give one. Throws
// Failure naming `shownIndex` ("index 'x'") otherwise.
void requireSameRelease(const cli::IndexEntry& listed, const mv::Manifest& manifest,
                        const std::string& shownIndex);

// For an install: the index admitted and the package `manifest` listed in
// it with exactly its naam, sha256 and volg, else a Failure that says what
// the index lists instead.
Admitted requireListed(const Keyring& keyring, const IndexFiles& files, std::int64_t at,
                       const mv::Manifest& manifest);

}  // namespace installer
