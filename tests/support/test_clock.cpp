// The clock of the test builds of manifest-install and manifest-sign
// (never of the shipped ones): the file named by MV_TEST_CLOCK holds the
// time as seconds since the epoch, read again at every call, so a test can
// run a program at an exact second and move the time while the program
// waits. Without MV_TEST_CLOCK the system clock.
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "cli/clock.hpp"

namespace cli {

std::int64_t now() {
    if (const char* path = std::getenv("MV_TEST_CLOCK")) {
        std::ifstream file(path);
        std::int64_t seconds = 0;
        // A clock that cannot be read must not look like a time.
        if (!(file >> seconds)) std::abort();
        return seconds;
    }
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace cli
