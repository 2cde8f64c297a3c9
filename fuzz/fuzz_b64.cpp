// base64url decoding. Whatever decodes must encode back to the input in
// its canonical form (URL alphabet, padding dropped): so no character was
// skipped, no bit was ignored, and nothing lenient slipped through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "contract.hpp"
#include "core/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = mv::uitB64url(text);
    if (!decoded) return 0;

    std::string canonical(text);
    while (!canonical.empty() && canonical.back() == '=') canonical.pop_back();
    for (char& c : canonical) c = c == '+' ? '-' : c == '/' ? '_' : c;

    fuzz::require(mv::naarB64url(*decoded) == canonical);
    return 0;
}
