// The manifest stage on payload bytes, as they arrive once a signature has
// verified.
#include <cstddef>
#include <cstdint>

#include "contract.hpp"
#include "core/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto check = mv::checkManifest(payload);
    fuzz::require(check.manifest.has_value() == (check.refusal == mv::Refusal::none));
    if (check.manifest) {
        fuzz::require(mv::sha256Fits(check.manifest->sha256));
        fuzz::require(check.manifest->volg >= 1 && check.manifest->geldig_tot >= 1);
        fuzz::requireSummary(mv::summaryText(*check.manifest));
    }
    return 0;
}
