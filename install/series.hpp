// The package series a destination is bound to: a pattern over naam, given
// once (--series at the first install, or the release's own naam), recorded
// in the state and checked on every later install, so that a different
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

}  // namespace installer
