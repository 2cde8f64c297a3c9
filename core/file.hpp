// File access for the verifier: opening a file for reading, one bounded
// read of all it holds, and one complete write of a text to a file
// descriptor. Nothing here reports a cause; a failure is an absent result,
// an invalid descriptor or `false`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// An open file descriptor, closed at the end of its life. Where a failed
// close matters (a file just written), close() reports it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false when the kernel reports an error. Closing an invalid
    // descriptor succeeds.
    bool close();
    // Gives up ownership without closing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// `path` opened read-only; invalid when it cannot be opened. A terminal
// given as the path never becomes the controlling terminal.
Descriptor openForReading(const char* path);

// What `fd` holds, read up to its end but never more than `limit` + 1
// bytes: a result longer than `limit` means the file is longer, and the
// caller refuses it. Absent when it cannot be read. Whatever the file is (a
// device, a pipe, a huge or sparse file), memory stays bounded, and no size
// from `stat` is trusted: the bound is enforced on the bytes that arrive.
std::optional<std::string> readBounded(int fd, std::size_t limit);

// Writes all of `text` to `fd`, going on after partial writes and signals;
// false when any write fails.
bool writeAll(int fd, std::string_view text);

}  // namespace mv
