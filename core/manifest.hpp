// The manifest: the JSON object inside a verified payload, its five field
// rules, and the summary printed for it.
//
// The payload must be one strict JSON text (RFC 8259, UTF-8, no byte-order
// mark) whose top level is an object with no key given twice. Of its keys,
// five are read and tested in this order: `soort` (exactly "pkg-manifest"),
// `naam` (the package file's name), `sha256` (64 lowercase hex digits),
// `volg` and `geldig_tot` (integers from 1 to 2^63-1, written as integers).
// Other keys are ignored by the verdict. One of them, `grootte` (the
// package's size in bytes), is read for the consumers that bound a download
// by it; whatever it holds, the verdict and the summary stay the same.
// Nothing here writes to any stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/refusal.hpp"

namespace mv {

struct Manifest {
    std::string naam;
    std::string sha256;
    std::int64_t volg = 0;
    std::int64_t geldig_tot = 0;
    // `grootte`, when the manifest has it as an integer from 0 to 2^63-1.
    // A manifest may lack it (signed before the signer wrote it); one that
    // has it in another form sets `grootteBroken`, which the verifier
    // ignores as it ignores every key beyond its five, and a consumer
    // refuses (grootteProblem).
    std::optional<std::int64_t> grootte;
    bool grootteBroken = false;
};

struct ManifestCheck {
    std::optional<Manifest> manifest;  // present exactly when refusal is none
    Refusal refusal = Refusal::none;   // else the first rule the payload breaks
};

// Which part of the naam rule a name breaks first, in this order: the
// TARQ-OS- prefix, the .pkg suffix, 1 to 40 characters between them, only
// 0-9 A-Z a-z . + - there, and never "..".
enum class NaamFault { none, prefix, suffix, length, characters, dotdot };

struct NaamCheck {
    NaamFault fault = NaamFault::none;
    std::size_t middleLength = 0;  // characters between prefix and suffix
    char badCharacter = 0;         // for NaamFault::characters
};

NaamCheck checkNaam(std::string_view naam);

// The field rules, one each, shared by everything that makes or reads a
// manifest.
bool naamFits(std::string_view naam);
bool sha256Fits(std::string_view sha256);
bool countFits(std::int64_t value);  // volg and geldig_tot
bool sizeFits(std::int64_t value);   // grootte: 0 is a size

// What a consumer finds wrong with the manifest's `grootte`, in words, or
// empty when it is absent or fits.
std::string grootteProblem(const Manifest& manifest);

ManifestCheck checkManifest(std::string_view payload);

// The manifest record carried by `payload`, or absent.
std::optional<Manifest> readManifest(std::string_view payload);

// The four summary lines: naam=, sha256=, volg=, geldig_tot=, each ended by
// one line feed.
std::string summaryText(const Manifest& manifest);

}  // namespace mv
