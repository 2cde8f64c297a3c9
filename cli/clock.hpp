// The one clock of the talking programs: every judgement of time (a key's
// validity window, geldig_tot, the signer's margins) asks it. Defined in
// cli/clock.cpp, linked into the shipped programs only; the tests link a
// clock they set instead (tests/support/test_clock.cpp), so a program can be
// run at an exact second and no shipped binary can have its time set.
#pragma once

#include <cstdint>

namespace cli {

// Seconds since the epoch, now.
std::int64_t now();

}  // namespace cli
