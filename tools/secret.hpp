// Fixed-size storage for key material and passphrases, wiped with
// sodium_memzero when it goes out of scope. Fixed size means the bytes are
// never copied into a reallocated buffer and left behind.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace sign {

template <std::size_t N>
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { sodium_memzero(bytes_.data(), bytes_.size()); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    std::array<unsigned char, N> bytes_{};
};

// A passphrase: up to 1023 bytes of text.
class Passphrase {
public:
    static constexpr std::size_t capacity = 1023;
    char* buffer() { return reinterpret_cast<char*>(storage_.data()); }
    void setLength(std::size_t length) { length_ = length; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(storage_.data()), length_};
    }

private:
    Secret<capacity + 1> storage_;
    std::size_t length_ = 0;
};

}  // namespace sign
