#include "cli/ownership.hpp"

#include <unistd.h>

#include <cstdio>

namespace cli {

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string foreignOwner(const struct stat& file) {
    if (file.st_uid == ::geteuid() || file.st_uid == 0) return "";
    return "belongs to user " + std::to_string(file.st_uid) + ", neither to this run's user (" +
           std::to_string(::geteuid()) + ") nor to root";
}

}  // namespace cli
