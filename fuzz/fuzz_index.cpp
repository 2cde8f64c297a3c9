// The release index reader. Whatever it accepts must write back, line by
// line, to exactly the input, whatever pieces the input arrived in: so no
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
    std::string written = std::string(cli::indexHeader) + "\n";
    try {
        cli::IndexReader reader(
            "fuzz", [&](const cli::IndexEntry& entry) { written += cli::indexLine(entry); });
        reader.feed(text.substr(0, cut));
        reader.feed(text.substr(cut));
        reader.finish();
    } catch (const cli::Failure&) {
        return 0;
    }
    fuzz::require(written == text);
    return 0;
}
