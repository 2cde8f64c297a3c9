// The signer's progress line: what it says of the packages, the bytes, the
// share done, the rate and the time left, and what it leaves out when the
// total is not known.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/hashing.hpp"

namespace {

constexpr std::uint64_t mib = 1 << 20, gib = std::uint64_t{1} << 30;

TEST(Progress, SaysTheTotalTheShareDoneAndTheTimeLeft) {
    struct Row {
        std::size_t done, packages;
        std::uint64_t bytes, total;
        double seconds;
        std::string line;
    };
    for (const auto& row : std::vector<Row>{
             {1, 4, gib, 4 * gib, 2.0,
              "hashing: 1 of 4 packages, 1.0 GiB of 4.0 GiB (25%), 512.0 MiB/s, 6 s left"},
             {0, 4, 0, 4 * gib, 1.0,
              "hashing: 0 of 4 packages, 0 B of 4.0 GiB (0%), 0 B/s, time left unknown"},
             {3, 4, 999 * mib, 1000 * mib, 1.0,
              "hashing: 3 of 4 packages, 999.0 MiB of 1000.0 MiB (99%), 999.0 MiB/s, 0 s left"},
             {1, 2, 100 * mib, 100 * mib + 200 * 60 * mib, 100.0,
              "hashing: 1 of 2 packages, 100.0 MiB of 11.8 GiB (0%), 1.0 MiB/s, "
              "3 h 20 min left"},
             {1, 2, 100 * mib, 100 * mib + 150 * mib, 100.0,
              "hashing: 1 of 2 packages, 100.0 MiB of 250.0 MiB (40%), 1.0 MiB/s, "
              "2 min 30 s left"},
             // a package that grew while it was read: never past all of it
             {2, 2, 300 * mib, 250 * mib, 1.0,
              "hashing: 2 of 2 packages, 300.0 MiB of 300.0 MiB (100%), 300.0 MiB/s, 0 s left"},
             // the total not known (a package that is not a regular file)
             {0, 1, 4096, 0, 2.0, "hashing: 0 of 1 packages, 4.0 KiB, 2.0 KiB/s"},
         }) {
        EXPECT_EQ(
            cli::progressText("hashing", row.done, row.packages, row.bytes, row.total, row.seconds),
            row.line);
    }
}

}  // namespace
