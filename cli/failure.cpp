#include "cli/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/text.hpp"

namespace cli {

std::string withErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

namespace {

// The characters a reader cannot see or that change how a line is cut or
// shown, beyond ASCII: the C1 controls, every format character (Unicode
// category Cf: bidirectional controls such as U+202E, zero-width
// characters, the byte-order mark), the line and paragraph separators
// (Zl, Zp) and the spaces other than U+0020 (Zs), which look like a space
// that is not there.
bool isInvisible(char32_t point) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& [first, last] : ranges) {
        if (point >= first && point <= last) return true;
    }
    return false;
}

std::string escaped(char32_t point) {
    char escape[12];
    if (point > 0xFFFF) {
        std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(point));
    } else {
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(point));
    }
    return escape;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string quoted = "'";
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = mv::utf8SequenceLength(text, at);
        if (length > 1) {
            const char32_t point = mv::codePointAt(text, at, length);
            if (isInvisible(point)) {
                quoted += escaped(point);
            } else {
                quoted.append(text.substr(at, length));
            }
            at += length;
            continue;
        }
        switch (byte) {
            case '\n': quoted += "\\n"; break;
            case '\t': quoted += "\\t"; break;
            case '\r': quoted += "\\r"; break;
            case '\'': quoted += "\\'"; break;
            case '\\': quoted += "\\\\"; break;
            default:
                if (byte >= 0x20 && byte < 0x7F) {
                    quoted += static_cast<char>(byte);
                } else {
                    char escape[5];
                    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                    quoted += escape;
                }
        }
        ++at;
    }
    return quoted + "'";
}

std::string named(const char* what, const std::string& path) {
    return std::string(what) + " " + quote(path);
}

std::string fieldText(std::string_view text) {
    std::string quoted = quote(text);
    return quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0
               ? std::string(text)
               : quoted;
}

}  // namespace cli
