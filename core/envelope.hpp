// The signed envelope: the verification key and the envelope file.
//
// A key is the base64url text of a 32-byte Ed25519 public key. An envelope
// file is 1 to 4095 bytes of UTF-8 text which, trimmed of white space at
// both ends, reads payload.signature: two base64url segments joined by one
// full stop. The signature is pure Ed25519 over the first segment's text
// exactly as it stands in the file; the payload is only handed on once that
// signature verifies. Nothing here writes to any stream or ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/refusal.hpp"

namespace mv {

using Bytes = std::string;

// The file limit, counted on the raw bytes before decoding and trimming. It
// bounds every later step: the file is read in one piece and nothing after
// the read is streamed.
inline constexpr std::size_t maxEnvelopeBytes = 4095;

// An Ed25519 public key: the one key type of every program.
struct Key {
    std::array<unsigned char, 32> bytes{};

    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    // The form keys are written in: base64url without padding, 43 characters.
    std::string text() const;
    bool operator==(const Key&) const = default;
};

// base64url decoding: "-" becomes "+", "_" becomes "/", "=" is appended up
// to a multiple of four characters, and the result is decoded as strict
// standard base64. Both alphabets decode, and text may carry its own
// padding. Absent for any character outside the alphabets (white space
// included), "=" anywhere but at the end, a length that padding cannot mend,
// or a last character with non-zero pad bits.
std::optional<Bytes> uitB64url(std::string_view text);

// The inverse: base64url without padding, the form keys and segments are
// written in.
std::string naarB64url(std::string_view bytes);

// The longest text a key can be written in: 43 base64 characters and the
// one "=" that pads them to 44.
inline constexpr std::size_t maxKeyTextLength = 44;

// The key text at `text` (NUL-terminated), never read past
// maxKeyTextLength + 1 characters: a longer text stays too long to be a key
// and is refused without being measured to its end or copied, whatever its
// length.
std::string_view boundedKeyText(const char* text);

// The verification key from its text form, or absent. Text longer than
// maxKeyTextLength is refused before it is decoded. Only the length is
// tested here; whether the bytes are a usable curve point is settled by
// the signature check, with the same verdict.
std::optional<Key> keyFromText(std::string_view text);

// An envelope file taken apart, before its signature is checked.
struct EnvelopeParts {
    std::string_view signedText;  // the first segment as written: the signed message
    Bytes payload;
    Bytes signature;
};

// The parts of the envelope `file` (its raw bytes), or absent unless it has
// an envelope's form: 1 to 4095 bytes of UTF-8, which, trimmed of white
// space, are two segments joined by one full stop that both decode.
// `signedText` points into `file`. When absent, `why` (if given) says which
// rule the file breaks first: size, encoding, format or base64.
std::optional<EnvelopeParts> splitEnvelope(std::string_view file, Refusal* why = nullptr);

// Whether `signature` is a valid pure Ed25519 signature (RFC 8032) of
// `message` under `key`, as libsodium judges it: small-order keys and R,
// non-canonical encodings and S >= L are refused. A signature of any length
// but 64 bytes never verifies.
bool signatureVerifies(std::string_view signature, std::string_view message, const Key& key);

// The payload carried by the envelope `file` (its raw bytes), or absent
// unless the file is a well-formed envelope whose signature verifies
// under `key`; then `why` (if given) says why.
std::optional<Bytes> openEnvelope(std::string_view file, const Key& key, Refusal* why = nullptr);

}  // namespace mv
