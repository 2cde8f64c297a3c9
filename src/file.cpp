#include "file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mv {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> readBounded(const char* path, std::size_t limit) {
    // O_NOCTTY: a terminal device given as the path never becomes ours.
    const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::nullopt;

    std::string content(limit + 1, '\0');
    std::size_t filled = 0;
    // A regular file arrives in one read; a pipe may take several. Stop as
    // soon as one byte past the limit has arrived.
    while (filled <= limit) {
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) return std::nullopt;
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
