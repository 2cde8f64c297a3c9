#include "cli/hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/file.hpp"

namespace cli {
namespace {

// Each hashing thread reads through one buffer of this size: memory stays
// at threads x 1 MiB whatever the packages' sizes.
constexpr std::size_t pieceBytes = 1 << 20;

struct Counters {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::size_t> packages{0};
};

// Where the hashed bytes also go, if anywhere.
struct CopySink {
    int fd = -1;
    const std::string* name = nullptr;
    const std::function<void(std::string_view)>* reader = nullptr;
};

std::string hashDescriptor(int fd, const std::string& name, std::vector<unsigned char>& piece,
                           Counters* counters, CopySink sink = {},
                           std::uint64_t* hashed = nullptr) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Failure(withErrno("cannot read " + name));
        }
        const std::string_view bytes(reinterpret_cast<const char*>(piece.data()),
                                     static_cast<std::size_t>(got));
        if (sink.fd >= 0 && !mv::writeAll(sink.fd, bytes)) {
            throw Failure(withErrno("cannot write " + *sink.name));
        }
        if (sink.reader) (*sink.reader)(bytes);
        digest.update(bytes);
        total += static_cast<std::uint64_t>(got);
        if (counters) counters->bytes += static_cast<std::uint64_t>(got);
    }
    if (hashed) *hashed = total;
    return digest.hex();
}

mv::Descriptor openPackage(const std::string& path) {
    return openForReading(path, "package", InputKind::regularFileOrPipe);
}

std::string hashFile(const std::string& path, const OpenPackage& open,
                     std::vector<unsigned char>& piece, Counters* counters,
                     std::uint64_t* hashed = nullptr) {
    const mv::Descriptor file = open ? open(path) : openPackage(path);
    return hashDescriptor(file.get(), "package " + quote(path), piece, counters, {}, hashed);
}

std::string humanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// "12 s", "3 min 20 s", "2 h 05 min".
std::string durationText(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    char text[48];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(whole));
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%llu min %02llu s",
                      static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu h %02llu min",
                      static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60));
    }
    return text;
}

// The bytes all the packages hold, as they are before hashing; 0 (not
// known) when one of them is not a regular file whose size can be seen.
std::uint64_t totalSize(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
        total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

}  // namespace

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(new State) {
    restart();
}

Sha256::~Sha256() {
    delete state_;
}

void Sha256::restart() {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw Failure("cannot start SHA-256");
    }
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        throw Failure("cannot compute SHA-256");
    }
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1 || length != 32) {
        throw Failure("cannot finish SHA-256");
    }
    char hex[2 * 32 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, length);
    restart();
    return hex;
}

ProgressLine::ProgressLine(std::string_view activity, std::size_t packages,
                           std::uint64_t totalBytes)
    : activity_(activity),
      packages_(packages),
      totalBytes_(totalBytes),
      terminal_(::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::update(std::size_t packagesDone, std::uint64_t bytesDone, double seconds) {
    if (!terminal_ || seconds < 1.0) return;
    const std::string line = "\r\033[K" + progressText(activity_, packagesDone, packages_,
                                                       bytesDone, totalBytes_, seconds);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

ProgressLine::~ProgressLine() {
    if (shown_) std::fputs("\r\033[K", stderr);
}

std::string progressText(std::string_view activity, std::size_t packagesDone, std::size_t packages,
                         std::uint64_t bytesDone, std::uint64_t totalBytes, double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0;
    std::string text = std::string(activity) + ": " + std::to_string(packagesDone) + " of " +
                       std::to_string(packages) + " packages, " +
                       humanBytes(static_cast<double>(bytesDone));
    if (totalBytes == 0) return text + ", " + humanBytes(rate) + "/s";
    // A package that grew while it was hashed may take the bytes past the
    // total; the line never says more than all of it.
    const std::uint64_t total = std::max(totalBytes, bytesDone);
    text += " of " + humanBytes(static_cast<double>(total)) + " (" +
            std::to_string(bytesDone * 100 / total) + "%), " + humanBytes(rate) + "/s, ";
    if (rate <= 0) return text + "time left unknown";
    return text + durationText(static_cast<double>(total - bytesDone) / rate) + " left";
}

std::string sha256OfFile(const std::string& path) {
    std::vector<unsigned char> piece(pieceBytes);
    return hashFile(path, {}, piece, nullptr);
}

std::string sha256OfDescriptor(int fd, const std::string& name, int copyTo,
                               const std::string& copyName) {
    std::vector<unsigned char> piece(pieceBytes);
    return hashDescriptor(fd, name, piece, nullptr, {copyTo, &copyName});
}

std::string sha256OfDescriptor(int fd, const std::string& name,
                               const std::function<void(std::string_view)>& reader) {
    std::vector<unsigned char> piece(pieceBytes);
    return hashDescriptor(fd, name, piece, nullptr, {-1, nullptr, &reader});
}

std::string sha256OfText(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.hex();
}

std::vector<PackageDigest> sha256OfFiles(const std::vector<std::string>& paths,
                                         const OpenPackage& open) {
    std::vector<PackageDigest> digests(paths.size());
    Counters counters;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running =
        std::min<std::size_t>(paths.size(), std::max(1u, std::thread::hardware_concurrency()));
    const auto work = [&] {
        std::vector<unsigned char> piece(pieceBytes);
        for (std::size_t i; (i = next++) < paths.size();) {
            try {
                digests[i].sha256 = hashFile(paths[i], open, piece, &counters, &digests[i].bytes);
            } catch (const std::exception& failure) {
                digests[i].error = failure.what();
            }
            ++counters.packages;
        }
        const std::lock_guard lock(mutex);
        --running;
        finished.notify_one();
    };
    std::vector<std::thread> threads;
    for (std::size_t t = running; t > 0; --t) threads.emplace_back(work);
    {
        ProgressLine progress("hashing", paths.size(), totalSize(paths));
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(250));
            if (running > 0) {
                progress.update(
                    counters.packages.load(), counters.bytes.load(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count());
            }
        }
    }
    for (auto& thread : threads) thread.join();
    return digests;
}

}  // namespace cli
