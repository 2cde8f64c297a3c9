// `past`: a regular-expression search for the small subset of the usual
// syntax that the manifest rules are written in, interpreted directly from
// the pattern text so that nothing is compiled at start-up.
//
// Supported: literal characters; "\" before a character to take it
// literally ("\." is a full stop); character
// classes "[...]" with ranges ("a-z") and literal members ("-" first or
// last is literal; no negation); a bound "{n}" or "{min,max}" after an atom;
// "^" at the start of the pattern and "$" at its end. "$" matches only at
// the very end of the text, never before a final line terminator.
//
// Matching is byte-wise and case-sensitive. The patterns in use are ASCII,
// so on UTF-8 text a byte-wise match equals a match on characters: no
// multi-byte character can match an ASCII class or literal. A pattern
// outside the subset never matches.
#pragma once

#include <string_view>

namespace mv {

// True when a search for `pattern` finds a match anywhere in `text`.
bool past(std::string_view text, std::string_view pattern);

}  // namespace mv
