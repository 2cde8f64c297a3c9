#include "cli/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"

namespace cli {

std::string withErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string quote(std::string_view text) {
    std::string quoted = "'";
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = mv::utf8SequenceLength(text, at);
        // C1 controls (U+0080 to U+009F) are terminal controls too.
        const bool c1 =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (length > 1 && !c1) {
            quoted.append(text.substr(at, length));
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

}  // namespace cli
