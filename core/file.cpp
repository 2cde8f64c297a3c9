#include "core/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mv {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

bool Descriptor::close() {
    // The descriptor is gone after close() whatever it returns; retrying
    // could close one that another thread has opened since.
    return fd_ < 0 || ::close(release()) == 0;
}

Descriptor openForReading(const char* path) {
    return Descriptor(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

std::optional<std::string> readBounded(int fd, std::size_t limit) {
    std::string content(limit + 1, '\0');
    std::size_t filled = 0;
    // A regular file arrives in one read; a pipe may take several. Stop as
    // soon as one byte past the limit has arrived.
    while (filled <= limit) {
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return content;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace mv
