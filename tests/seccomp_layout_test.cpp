// Where the sandbox's filter reads system-call arguments. The kernel hands
// each argument to a filter as a 64-bit word in the machine's byte order,
// and the filter compares 32-bit words: the offset must name the low half
// on big-endian machines (s390x) as much as on little-endian ones. Built on
// every architecture, sandboxed or not, so it also runs under emulation.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "verify/sandbox.hpp"

namespace {

constexpr std::size_t argumentCount = 6;

// Lays `value` out as the kernel of byte order `order` would for argument n.
void store(seccomp_data& data, std::size_t n, std::uint64_t value, std::endian order) {
    auto* bytes = reinterpret_cast<unsigned char*>(&data) + offsetof(seccomp_data, args) + 8 * n;
    for (int i = 0; i < 8; ++i) {
        const int shift = order == std::endian::little ? 8 * i : 8 * (7 - i);
        bytes[i] = static_cast<unsigned char>(value >> shift);
    }
}

// The 32-bit word a filter loads at `offset` on a machine of byte order `order`.
std::uint32_t loadWord(const seccomp_data& data, std::uint32_t offset, std::endian order) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data) + offset;
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        const int at = order == std::endian::big ? i : 3 - i;
        word = word << 8 | bytes[at];
    }
    return word;
}

TEST(SeccompLayout, FindsTheLowWordOfEveryArgumentInEitherByteOrder) {
    for (const auto order : {std::endian::little, std::endian::big}) {
        for (std::size_t n = 0; n < argumentCount; ++n) {
            seccomp_data data{};
            // A high half that differs from the low one, as for -1 or a
            // pointer: the wrong half would show at once.
            const std::uint64_t value = 0x1122334400000000 | (0xA0B0C000 + n);
            store(data, n, value, order);
            const bool big = order == std::endian::big;
            EXPECT_EQ(loadWord(data, mv::argumentLowWord(static_cast<int>(n), order), order),
                      static_cast<std::uint32_t>(value))
                << "argument " << n << (big ? ", big-endian" : ", little-endian");
        }
    }
}

// The same on this machine's own memory, without the model above: what the
// compiler stores as a 64-bit argument, read back as the filter reads it.
TEST(SeccompLayout, FindsTheLowWordOnThisMachine) {
    seccomp_data data{};
    data.args[4] = 0xFFFFFFFF00000007;  // the high half of a negative value
    std::uint32_t word = 0;
    std::memcpy(
        &word,
        reinterpret_cast<const unsigned char*>(&data) + mv::argumentLowWord(4, std::endian::native),
        sizeof word);
    EXPECT_EQ(word, 7u);
}

}  // namespace
