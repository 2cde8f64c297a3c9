// How the programs that explain themselves (the signer, the installer)
// report trouble: a Failure carries the one-line message
// shown on stderr (exit status 1); a UsageError is a command line that does
// not parse (exit status 2).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

// What kind of trouble a Failure is, as `update` reports it to a monitor: a
// stable word for its lines, and the exit status the run ends with (75 try
// again later, nothing unsafe happened; 78 the configuration is wrong; 1 a
// refusal of trust). Set where the failure is raised; a Failure without one
// is a refusal (word "refused", status 1).
struct Reason {
    const char* word = "refused";
    int status = 1;
    // By the word's text: a literal's address may differ between
    // translation units (and does in a sanitizer's build).
    friend bool operator==(const Reason& a, const Reason& b) {
        return a.status == b.status && std::string_view(a.word) == b.word;
    }
};

namespace reason {
// Try again later: nothing unsafe happened.
inline constexpr Reason unreachable{"unreachable", 75};  // the source cannot be reached
inline constexpr Reason interrupted{"interrupted", 75};  // a transfer cut, too slow, too long
inline constexpr Reason missing{"missing", 75};          // a file the index names is not there
inline constexpr Reason busy{"busy", 75};                // a lock held by another run
// The configuration is wrong.
inline constexpr Reason config{"config", 78};
// Refused: something is not what the publisher signed, or not trusted now.
inline constexpr Reason untrusted{"untrusted", 1};     // no trusted key (enough) signed it
inline constexpr Reason tampered{"tampered", 1};       // bytes other than the signed ones
inline constexpr Reason expired{"expired", 1};         // geldig_tot has come
inline constexpr Reason olderIndex{"older-index", 1};  // an index older than one accepted
inline constexpr Reason rollback{"rollback", 1};       // a release older than the installed one
inline constexpr Reason series{"series", 1};           // a release outside the destination's series
inline constexpr Reason refused{"refused", 1};         // any other refusal (the rollback rule, ...)
}  // namespace reason

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
    Failure(Reason why, const std::string& message) : std::runtime_error(message), reason(why) {}
    Reason reason;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "what: reason" with the reason taken from errno.
std::string withErrno(const std::string& what);

// `text` between single quotes, safe to show on a terminal and in a line of
// output: the one escaping rule for every name the programs print. Control
// characters, quotes, backslashes and bytes that are not UTF-8 are written
// as escapes (\n, \t, \r, \', \\, \xHH); the characters a reader cannot
// see or that change how a line is cut or shown (C1 controls, format
// characters such as the bidirectional controls U+202A to U+202E and U+2066
// to U+2069, the byte-order mark, the line and paragraph separators
// U+2028 and U+2029, spaces other than U+0020) as \uXXXX or \UXXXXXXXX. So a
// value taken from a file or an argument can never send escape sequences to
// the terminal, split a line for a reader, or show reversed.
std::string quote(std::string_view text);

// `what` and the quoted `path`, as messages name a file: "package 'a.pkg'".
std::string named(const char* what, const std::string& path);

// `text` as a field of a tab-separated report shows it: as it is, unless
// quote() would escape a character of it (a tab, a line break, anything
// invisible), which could cut the line into fields that are not there or
// show another name; then quoted.
std::string fieldText(std::string_view text);

}  // namespace cli
