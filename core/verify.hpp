// The verifier's whole run: from the key text and the envelope (a file or
// bytes in memory) to the manifest, or absent for a rejection, with the
// first stage that refused for callers that explain it. The stages run
// strictly in order (key, envelope, manifest) and the first to reject ends
// the run; the key is judged before the envelope file is touched, and the
// signature before the payload is read as JSON. Nothing is written here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/manifest.hpp"
#include "core/refusal.hpp"

namespace mv {

// Called with the open envelope file's descriptor before its first byte is
// read (the command confines itself there); false rejects.
using BeforeReading = bool (*)(int fd);

// The manifest of the envelope bytes `envelope` under the key `keyText`.
// When absent, `why` (if given) names the first stage that refused.
std::optional<Manifest> verifyEnvelope(std::string_view keyText, std::string_view envelope,
                                       Refusal* why = nullptr);

// A manifest and the key that verified it: `keyIndex` counts from 0 in the
// order the keys were given.
struct KeyedManifest {
    Manifest manifest;
    std::size_t keyIndex = 0;
};

// The manifest of the envelope bytes `envelope` under the first of
// `keyTexts` whose signature check passes. Every key is judged before the
// envelope is looked at: an empty list, or any text that is not a key,
// refuses at the key stage, so a broken keyring never passes by luck of its
// order. The envelope is taken apart once; no key verifying its signature
// is a refusal at the signature stage.
std::optional<KeyedManifest> verifyEnvelopeUnderAny(std::span<const std::string_view> keyTexts,
                                                    std::string_view envelope,
                                                    Refusal* why = nullptr);

// The envelope file's bytes, read as the command reads them: one bounded
// read (at most 4096 bytes; more than 4095 is refused later, by size), the
// file closed again before they are used. Absent when it cannot be opened
// or read, or when `beforeReading` refuses.
std::optional<std::string> readEnvelopeFile(const char* path,
                                            BeforeReading beforeReading = nullptr);

// The same for the envelope file at `path`; the file is opened only when
// the key is sound, and closed before its bytes are used.
std::optional<Manifest> verifyFile(std::string_view keyText, const char* path,
                                   Refusal* why = nullptr, BeforeReading beforeReading = nullptr);

// The command's run: `a` is the full argument list, the program path
// included, exactly three entries (program, key text, envelope path);
// arguments that begin with "-" are data like any other. The summary text,
// or absent.
std::optional<std::string> verdict(std::span<const char* const> a,
                                   BeforeReading beforeReading = nullptr);

// The summary for an envelope already in memory, or absent.
std::optional<std::string> verdictFor(std::string_view keyText, std::string_view envelope);

}  // namespace mv
