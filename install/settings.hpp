// The values a destination is described by, read the same way from the
// command line of `install` and from the configuration of `update`: what the
// package is (its kind), the installed file's mode, and how long to wait
// for a state's lock. Each reader returns nothing for a text that breaks its
// rule; the caller names where the text came from.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace installer {

// What a package is: a package, or the keyring or the revocation list this
// program reads, delivered as a signed release.
enum class Kind { package, keyring, revocations };

// "package", "keyring" or "revocations".
std::optional<Kind> kindFrom(std::string_view text);
inline constexpr const char* kindRule = "is not one of package, keyring, revocations";

// The installed file's mode unless told otherwise: packages are public, as a
// copy by the old script made them.
inline constexpr unsigned defaultMode = 0644;

// Three or four octal digits, permission bits only: a set-user-ID or
// set-group-ID bit on what a mirror delivered is never meant.
std::optional<unsigned> modeFrom(std::string_view text);
inline constexpr const char* modeRule =
    "is not a file mode: give permission bits in octal, 0000 to 0777 (e.g. 0755)";

// Whole seconds from 0 to maxLockWait (install/state.hpp), plain digits.
std::optional<std::chrono::seconds> lockWaitFrom(std::string_view text);

}  // namespace installer
