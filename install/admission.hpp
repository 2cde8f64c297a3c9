// What the installer, the mirror check and the release index demand of a
// release before its package is looked at. A release may carry several
// envelopes, one per key that signed it (cli/envelope_names.hpp); each is
// judged alone under the keyring (a signature by a key of the keyring that
// is trusted now and whose scope covers the naam, the package's file name as
// naam, a geldig_tot still ahead, a grootte, when there is one, that is a
// size), and the release is admitted when enough
// distinct keys count: one, or the keyring's threshold for its naam. Every
// envelope that counts must carry the same naam, sha256 and volg (and the
// same grootte where both give one), else the
// release is refused: a mirror cannot mix two releases under one name.
// Envelopes that do not count are ignored when the others suffice, and
// named, each with its reason, in the refusal when they do not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "cli/keyring.hpp"
#include "cli/stranding.hpp"
#include "core/file.hpp"
#include "core/manifest.hpp"

namespace installer {

// The keys of `keyring` that may verify at `at`, in keyring order. Throws
// Failure naming the keyring when there are none: checked before any
// envelope is read.
std::vector<const TrustedKey*> trustedKeys(const Keyring& keyring, std::int64_t at);

// A release refused only because envelopes' geldig_tot has come (each
// that does not count has expired): a caller may say what to do about it.
struct Expired : cli::Failure {
    explicit Expired(const std::string& message) : cli::Failure(cli::reason::expired, message) {}
};

// Refuses a keyring that could no longer admit what the machine depends
// on (cli/stranding.hpp says how each is judged): the successor of the
// keyring or revocation release that leaves it (`needs.successor`), the
// release index the machine follows, and the series of its destinations.
// The refusal names what would be stranded.
void requireNothingStranded(const Keyring& keyring, const Dependencies& needs, std::int64_t at);

// One envelope file of a release: where it is, as messages show it, and its
// bytes, or why it could not be read (then it counts for nothing).
struct EnvelopeFile {
    std::string path;
    std::string bytes;
    std::string unreadable;  // the message saying why it could not be read; empty when read
};

// A key that counts for a release, and the envelope it made. The key's
// text is kept too: a keyring release of the same run replaces the keyring
// `key` points into.
struct Signature {
    const TrustedKey* key = nullptr;
    std::string envelopePath;
    std::int64_t geldig_tot = 0;
    std::string keyText;
};

// A release admitted: its manifest (naam, sha256 and volg as every envelope
// that counts carries them; geldig_tot the last instant before which enough
// of them stay unexpired), the distinct keys that count, in keyring order,
// and how many it needs. For an index (admitIndex), also the release keys
// that vouch for it: those whose envelope, unexpired or not, carries it.
struct Admitted {
    mv::Manifest manifest;
    std::vector<Signature> signatures;
    Threshold needed;
    bool isIndex = false;
    std::vector<Signature> vouchers;
};

// The release of the package named `packageName`, admitted from
// `envelopes` at `at`, or a Failure that says how many keys count and how
// many are needed, and why each envelope that does not count does not
// (naming a scope that refused it). A single envelope that does not count
// is refused with its own reason alone.
Admitted admitRelease(const Keyring& keyring, const std::vector<EnvelopeFile>& envelopes,
                      const std::string& packageName, std::int64_t at);

// The release index named `indexNaam`, admitted from `envelopes` at `at` by
// admitRelease's rule with one more: a key that is an index key for it
// (Keyring::isIndexKey, its scope that naam alone) only vouches again for
// what release keys signed. So:
// - its content (naam, sha256, volg) must be carried by the envelopes of as
//   many distinct release keys (trusted now, scope covering the naam) as
//   the keyring's threshold for the naam asks, an envelope whose geldig_tot
//   has passed included (what `manifest-sign refresh-index` leaves beside
//   the online key's);
// - its lifetime comes from the envelopes that are still valid, as many as
//   the threshold asks: release keys' and, once the content is vouched
//   for, index keys'.
// An index key's envelope never adds to who vouches: a stolen index key can
// keep alive an index release keys signed (a freeze), never list a release.
// The envelopes may carry several releases of the index (a publish half
// copied, yesterday's index-key envelope, one key's envelope of a higher
// volg): the index is the release of the highest volg that this rule
// admits from its own envelopes; newer ones it does not admit are passed
// over, and when none is admitted the refusal is the newest's (Expired when
// every envelope has expired). Two releases under one volg, each with an
// envelope still valid, are refused.
Admitted admitIndex(const Keyring& keyring, const std::vector<EnvelopeFile>& envelopes,
                    const std::string& indexNaam, std::int64_t at);

// The index `index`, admitted earlier (perhaps under another keyring: its
// keys are found again by their text), judged again by admitIndex's rule
// under `keyring` at `at`: each key that counted or vouched must still be
// in `keyring`, trusted and with a scope that covers the index, and is an
// index key or a release key as `keyring` says now. Throws Failure (Expired
// when only time is short) otherwise, with `when` added to the reason.
Admitted readmitIndex(const Keyring& keyring, const Admitted& index, std::int64_t at,
                      const std::string& when);

// Judges time again for a release admitted earlier: enough of its keys
// still valid, with their envelopes' geldig_tot still ahead, at `at`. The
// install calls it under the lock, right before the state is written, so a
// run that waited for the lock never installs what has expired meanwhile.
// Throws Failure naming the envelope.
void requireStillValid(const Keyring& keyring, const Admitted& admitted, std::int64_t at);

// Why the package hashed as `sha256`, `bytes` long, from `packagePath`, is
// not the release `admitted` (its SHA-256, and its size when the envelopes
// give a grootte), naming the package and `shownEnvelope` ("the envelope
// 'E'", "its envelope"); empty when it is. Install and mirror judge every
// package they hashed by it.
std::string packageMismatch(const Admitted& admitted, const std::string& packagePath,
                            const std::string& sha256, std::uint64_t bytes,
                            const std::string& shownEnvelope);

// The keys that signed, as messages name them: "'A'", "'A' and 'B'".
std::string signersOf(const Keyring& keyring, const Admitted& admitted);

// The envelope file's bytes, read from `fd` (opened as `path`), or from the
// file at `path` opened as an input that follows a link only inside its
// directory (cli::openInItsDirectory); throws Failure when it cannot be
// read.
std::string readEnvelope(const mv::Descriptor& fd, const std::string& path);
std::string readEnvelope(const std::string& path);

// The envelope `name` of the open directory `directoryFd` (`directory` in
// messages), opened inside it (cli::openInDirectory) and shown as `path`;
// one that cannot be read says why, and counts for nothing.
EnvelopeFile envelopeIn(int directoryFd, const std::string& directory, const std::string& name,
                        const std::string& path);

// Every envelope of the release whose envelope file is `envelopePath`: that
// file (a Failure when it cannot be read), then the others that exist among
// the names cli::siblingEnvelopeNames gives beside it for every key of the
// keyring, each opened inside that directory. Names are predicted, never
// listed, as for a mirror that cannot be listed.
std::vector<EnvelopeFile> releaseEnvelopes(const std::string& envelopePath, const Keyring& keyring);

}  // namespace installer
