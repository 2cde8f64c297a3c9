// What the installer and the mirror check both demand of an envelope before
// its package is looked at: a signature by a key the keyring trusts now,
// the package's file name as naam, and a geldig_tot still ahead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "core/file.hpp"
#include "core/manifest.hpp"
#include "install/keyring.hpp"

namespace installer {

// The keys of `keyring` that may verify at `at`, in keyring order. Throws
// Failure naming the keyring when there are none: checked before any
// envelope is read.
std::vector<const TrustedKey*> trustedKeys(const Keyring& keyring, std::int64_t at);

// An envelope refused only because its geldig_tot has come: a caller may
// say what to do about it.
struct Expired : cli::Failure {
    using cli::Failure::Failure;
};

struct Admitted {
    mv::Manifest manifest;
    const TrustedKey* key = nullptr;
};

// The manifest of the envelope file `envelopePath` (its bytes already read
// into `envelope`) for the package named `packageName`, or a Failure
// naming the envelope and the rule it breaks.
Admitted admit(const Keyring& keyring, const std::vector<const TrustedKey*>& trusted,
               const std::string& envelopePath, const std::string& envelope,
               const std::string& packageName, std::int64_t at);

// Judges time again for an envelope admitted earlier: its key still valid
// and its geldig_tot still ahead at `at`. The install calls it under the
// lock, right before the state is written, so a run that waited for the
// lock never installs what has expired meanwhile. Throws Failure naming the
// envelope.
void requireStillValid(const Keyring& keyring, const Admitted& admitted,
                       const std::string& envelopePath, std::int64_t at);

// The envelope file's bytes, read from `fd` (opened as `path`), or from the
// file at `path` opened as an input that follows a link only inside its
// directory (cli::openInItsDirectory); throws Failure when it cannot be
// read.
std::string readEnvelope(const mv::Descriptor& fd, const std::string& path);
std::string readEnvelope(const std::string& path);

}  // namespace installer
