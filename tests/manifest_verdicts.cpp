// Reads payloads from stdin, each as a 4-byte little-endian length and that
// many bytes, and prints for each the name of the first manifest rule it
// breaks ("none" when valid), one per line. The differential test feeds it
// generated payloads and compares with an independent judge.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/manifest.hpp"

namespace {

bool readExactly(std::string& into, std::size_t size) {
    into.resize(size);
    return size == 0 || std::fread(into.data(), 1, size, stdin) == size;
}

}  // namespace

int main() {
    std::string header, payload;
    while (readExactly(header, 4)) {
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(header[i]);
        if (!readExactly(payload, size)) return 1;
        const auto fault = mv::refusalName(mv::checkManifest(payload).refusal);
        std::fwrite(fault.data(), 1, fault.size(), stdout);
        std::fputc('\n', stdout);
    }
    return std::ferror(stdin) ? 1 : 0;
}
