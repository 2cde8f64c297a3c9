// Storage for key material, passphrases and key-file text: libsodium's
// guarded allocations (sodium_malloc: locked in memory where the system
// allows, fenced by inaccessible pages, wiped by sodium_free). Sizes are
// fixed at construction, so no reallocation ever leaves a copy behind, and
// the destructor wipes on every path out, exceptions included.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string_view>

namespace sign {

// `size` guarded bytes, zeroed.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size) : size_(size) {
        if (sodium_init() < 0) throw std::bad_alloc();
        bytes_ = static_cast<unsigned char*>(sodium_malloc(size == 0 ? 1 : size));
        if (bytes_ == nullptr) throw std::bad_alloc();
        sodium_memzero(bytes_, size == 0 ? 1 : size);
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { sodium_free(bytes_); }

    unsigned char* data() { return bytes_; }
    const unsigned char* data() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* bytes_ = nullptr;
    std::size_t size_;
};

// A fixed-size secret: a key, a seed.
template <std::size_t N>
class Secret {
public:
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    SecretBytes bytes_{N};
};

// Text of at most `capacity` bytes that holds or may hold a secret: a
// passphrase, a key file's content.
class SecretText {
public:
    explicit SecretText(std::size_t capacity) : bytes_(capacity) {}
    std::size_t capacity() const { return bytes_.size(); }
    // Room for `count` more bytes at the end, counted as filled; throws
    // std::length_error past the capacity.
    char* extend(std::size_t count) {
        if (count > capacity() - length_) throw std::length_error("secret text too long");
        char* at = reinterpret_cast<char*>(bytes_.data()) + length_;
        length_ += count;
        return at;
    }
    void append(std::string_view text) {
        if (!text.empty()) std::copy(text.begin(), text.end(), extend(text.size()));
    }
    void shrink(std::size_t length) {
        if (length < length_) length_ = length;
    }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), length_};
    }

private:
    SecretBytes bytes_;
    std::size_t length_ = 0;
};

// A passphrase: up to 1023 bytes of text.
class Passphrase : public SecretText {
public:
    static constexpr std::size_t maxLength = 1023;
    Passphrase() : SecretText(maxLength) {}
};

}  // namespace sign
