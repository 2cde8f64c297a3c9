// The package series a destination is bound to: a pattern over naam, given
// once (--series at the first install; --rebind-series changes it
// deliberately), recorded in the state and checked on every later install,
// so that a different
// package of the same publisher, validly signed and newer, never replaces
// what is installed.
//
// A pattern is written like a naam, with "*" standing for any run of the
// characters a naam may hold (none included): TARQ-OS-tool-*.pkg. It must
// begin with "TARQ-OS-" and a character that is not "*", so that it names a
// stem and not every package of the publisher.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace installer {

// A naam is at most 52 characters; a pattern needs no more.
inline constexpr std::size_t maxSeriesLength = 52;

// What is wrong with `pattern`, in a few words; empty when it is a series.
std::string seriesProblem(std::string_view pattern);

// Whether `naam` belongs to the series `pattern`.
bool inSeries(std::string_view naam, std::string_view pattern);

// The series a first install of `naam` likely means, for its message: the
// naam with its version (from the first "-" followed by a digit) as "*":
// TARQ-OS-tool-1.0.pkg gives TARQ-OS-tool-*.pkg. Empty when the naam shows
// no version. Only suggested, never taken: a guess could bind too wide.
std::string suggestedSeries(std::string_view naam);

}  // namespace installer
