// The release index reader, both versions. Whatever it accepts must write
// back, line by line, to exactly the input, whatever pieces the input arrived in: so no
// byte was skipped, no line read twice, and nothing lenient slipped
// through. The first byte chooses where the input is cut into two pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/failure.hpp"
#include "cli/release_index.hpp"
#include "contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = data[0] % (text.size() + 1);
    std::string lines;
    int version = 0;
    try {
        cli::IndexReader reader("fuzz", [&](const cli::IndexEntry& entry) {
            // A version 2 entry always has its size, a version 1 entry never.
            fuzz::require(entry.grootte.has_value() == (reader.version() == 2));
            lines += cli::indexLine(entry);
        });
        reader.feed(text.substr(0, cut));
        reader.feed(text.substr(cut));
        reader.finish();
        version = reader.version();
    } catch (const cli::Failure&) {
        return 0;
    }
    const auto header = version == 1 ? cli::indexHeaderVersion1 : cli::indexHeader;
    fuzz::require(std::string(header) + "\n" + lines == text);
    return 0;
}
