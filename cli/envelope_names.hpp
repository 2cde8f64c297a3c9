// The names of a release's envelopes in a directory (an --out-dir, a
// mirror's envelope directory): one envelope file per key that signed the
// release, each a normal envelope that manifest-verify verifies alone; and
// what makes two envelopes one release's.
//
//   NAME.envelope       the release's first envelope
//   NAME.KEY.envelope   the envelope made by the key KEY
//
// NAME is the package's file name and KEY the key's one spelling, its
// 43-character base64url text without padding (never the standard
// alphabet: the name never holds "/"). The names depend on nothing but the
// release and the keys, so a consumer that knows its trusted keys predicts
// every envelope it could use without listing a directory, as it must for
// a mirror that cannot be listed. A package's name never ends in a key's
// text (a naam ends in ".pkg"), so each file name reads one way only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.hpp"

namespace cli {

inline constexpr std::string_view envelopeSuffix = ".envelope";

// "NAME.envelope".
std::string firstEnvelopeName(std::string_view name);

// "NAME.KEY.envelope"; `keyText` is a key's 43-character text.
std::string keyEnvelopeName(std::string_view name, std::string_view keyText);

// A file name read as an envelope's: the release it belongs to, and the key
// its name gives (empty for NAME.envelope).
struct EnvelopeName {
    std::string release;
    std::string key;
};

// The parts of `fileName`, or absent when it is not an envelope's name (it
// does not end in ".envelope" after at least one character).
std::optional<EnvelopeName> envelopeNameParts(std::string_view fileName);

// Every name an envelope of the release that `fileName` (an envelope's
// name) belongs to may have for `keyTexts`: NAME.envelope, then
// NAME.KEY.envelope for each key, `fileName` itself left out. Empty when
// `fileName` is not an envelope's name.
std::vector<std::string> siblingEnvelopeNames(std::string_view fileName,
                                              const std::vector<std::string>& keyTexts);

// Whether two envelopes' manifests are of one release: the same naam,
// sha256 and volg, and the same grootte when both give one (geldig_tot may
// differ). The envelopes of a release must be, or consumers refuse it.
bool sameRelease(const mv::Manifest& a, const mv::Manifest& b);

}  // namespace cli
