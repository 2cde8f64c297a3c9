// Text primitives for the envelope reader: strict UTF-8 checking, trimming
// of white space at the ends of a text, and splitting at a separator.
// All work on byte views of UTF-8 text and allocate nothing but the result
// of a split; none of them writes to any stream.
#pragma once

#include <string_view>
#include <vector>

namespace mv {

// True when `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.
bool isUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to
// 4), or 0 when none does. `at` must be inside `bytes`.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at);

// The code point of the well-formed sequence of `length` bytes at `at`
// (as utf8SequenceLength gives it).
char32_t codePointAt(std::string_view bytes, std::size_t at, std::size_t length);

// `text` without the white space and line breaks at either end; inner
// characters are untouched. `text` must be valid UTF-8.
std::string_view trimSpace(std::string_view text);

// Every piece between occurrences of `separator`, empty pieces included:
// an empty text gives one empty piece.
std::vector<std::string_view> splitAt(std::string_view text, char separator);

}  // namespace mv
