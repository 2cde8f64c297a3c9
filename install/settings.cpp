#include "install/settings.hpp"

#include <charconv>

#include "install/state.hpp"

namespace installer {

std::optional<Kind> kindFrom(std::string_view text) {
    if (text == "package") return Kind::package;
    if (text == "keyring") return Kind::keyring;
    if (text == "revocations") return Kind::revocations;
    return std::nullopt;
}

std::optional<unsigned> modeFrom(std::string_view text) {
    if ((text.size() != 3 && text.size() != 4) ||
        text.find_first_not_of("01234567") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned mode = 0;
    std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    if (mode > 0777) return std::nullopt;
    return mode;
}

std::optional<std::chrono::seconds> lockWaitFrom(std::string_view text) {
    long long seconds = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
        end != text.data() + text.size() || seconds > maxLockWait.count()) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

}  // namespace installer
