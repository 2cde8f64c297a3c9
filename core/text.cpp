/*
 * Decodes UTF-8 by hand and builds the whole-text operations on that. The strict check walks the
 * text one judged sequence at a time, while trimming takes its input as already checked and reads
 * lengths from the lead byte alone. Trimmed and split results are views into the caller's bytes,
 * which must outlive them.
 */
#include "core/text.hpp"

#include <cstdint>

namespace mv {
namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

// The second byte's range carries the RFC 3629 restrictions: it excludes
// overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF
// (F4).
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII characters, so two-byte leads start at
    // C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
        // last before the surrogates.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // This must come before any later byte is read. Subtracting cannot wrap, because `at` lies
    // inside `bytes`.
    if (bytes.size() - at < length) return 0;
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(bytes[at + i]))) return 0;
    }
    return length;
}

// A length outside 1..4 still decodes to no character, never out of bounds.
char32_t codePointAt(std::string_view bytes, std::size_t at, std::size_t length) {
    static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The value returned here is no white space, so trimSpace stops at such bytes instead of
    // removing them.
    if (length == 0 || length > 4) return 0xFFFFFFFF;
    char32_t point = static_cast<unsigned char>(bytes[at]) & leadMask[length];
    for (std::size_t i = 1; i < length; ++i) {
        // Each step appends six payload bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028, the line
        // separator.
        point = (point << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
    }
    return point;
}

namespace {

std::size_t encodedLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The Unicode white space and line-break characters (property White_Space).
bool isSpace(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

}  // namespace

bool isUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = encodedLength(static_cast<unsigned char>(text.front()));
        if (length > text.size() || !isSpace(codePointAt(text, 0, length))) break;
        text.remove_prefix(length);
    }
    // The end has no lead byte to start from, so this steps back over continuation bytes to find
    // one. In "a" followed by C2 A0, `start` moves from 2 to 1, the two bytes decode to U+00A0,
    // and both are removed.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && isContinuation(static_cast<unsigned char>(text[start]))) --start;
        if (!isSpace(codePointAt(text, start, text.size() - start))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        // When no separator is left, `at` is npos and substr takes the whole remainder. "a..b"
        // split at a full stop gives "a", "" and "b"; "a." gives "a" and "".
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace mv
