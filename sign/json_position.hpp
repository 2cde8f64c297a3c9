// Where a payload breaks the strict JSON rule, and each top-level value as
// it is written, for messages that point at bytes of the payload. The
// parsing is nlohmann's (its SAX interface, fed through an iterator that
// counts the bytes it hands over); nothing here parses JSON by hand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sign {

struct JsonFault {
    std::size_t offset = 0;          // from 0, as Python's json counts
    std::optional<std::string> key;  // the key whose value or name is at fault
    std::string problem;             // in words
};

// The first place where `payload` breaks the manifest's JSON rule (one
// strict JSON object, each top-level key once, UTF-8, no byte-order mark,
// no NUL byte), or absent when it keeps it.
std::optional<JsonFault> findJsonFault(std::string_view payload);

// "at byte 12 (key 'volg'): the key is given twice".
std::string describe(const JsonFault& fault);

// Each top-level key of the object `payload`, in order, with the exact text
// of its value as written; empty when the payload is not one JSON object.
std::vector<std::pair<std::string, std::string>> writtenValues(std::string_view payload);

// Where the value of the top-level key `key` is written in `payload`: its
// first byte (from 0) and its length; absent when the payload is not one
// JSON object that keeps the rule above, or has no such key.
struct WrittenSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<WrittenSpan> writtenSpan(std::string_view payload, std::string_view key);

}  // namespace sign
