// base64url decoding. Whatever decodes must encode back to the input in
// its canonical form (URL alphabet, padding dropped): so no character was
// skipped, no bit was ignored, and nothing lenient slipped through.
#include <cstddef>
#include <cstdint>
#include <sodium.h>
#include <string>

#include "contract.hpp"
#include "envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = mv::uitB64url(text);
    if (!decoded) return 0;

    std::string canonical(text);
    while (!canonical.empty() && canonical.back() == '=') canonical.pop_back();
    for (char& c : canonical) c = c == '+' ? '-' : c == '/' ? '_' : c;

    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string encoded(sodium_base64_encoded_len(decoded->size(), variant), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size(),
                      variant);
    encoded.pop_back();
    fuzz::require(encoded == canonical);
    return 0;
}
