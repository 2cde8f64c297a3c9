// Package hashing for the signer: SHA-256 with OpenSSL's libcrypto (which
// uses the CPU's SHA extensions where it has them), streamed in fixed-size
// pieces, so a package of any size takes constant memory. Many packages are
// hashed on a bounded number of threads; results come back in input order,
// whatever the scheduling.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.hpp"

namespace cli {

// SHA-256 computed piece by piece, as bytes arrive (a download hashed while
// it is written).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest of everything given since the start or the last restart,
    // as 64 lowercase hex digits; the object may be restarted after.
    std::string hex();
    void restart();

private:
    struct State;
    State* state_;
};

// How a package is opened for hashing: by default cli::openForReading as a
// package, a pipe included (the publisher's own stream).
using OpenPackage = std::function<mv::Descriptor(const std::string& path)>;

// SHA-256 of the file at `path` as 64 lowercase hex digits. Throws Failure
// naming the file when it cannot be read.
std::string sha256OfFile(const std::string& path);

// SHA-256 of what remains to be read from the open file `fd`, named `name`
// in messages. When `copyTo` is an open descriptor, every byte hashed is
// also written there, so the copy holds exactly the bytes the digest
// covers, whatever happens to the source meanwhile.
std::string sha256OfDescriptor(int fd, const std::string& name, int copyTo = -1,
                               const std::string& copyName = "");

// The same, handing every piece hashed to `reader` as well: what it reads
// is exactly what the digest covers (an index checked as it is hashed).
std::string sha256OfDescriptor(int fd, const std::string& name,
                               const std::function<void(std::string_view)>& reader);

// SHA-256 of bytes in memory (an index the signer just built).
std::string sha256OfText(std::string_view text);

struct PackageDigest {
    std::string sha256;       // empty when the package could not be hashed
    std::string error;        // then: why, naming the package
    std::uint64_t bytes = 0;  // how many bytes the digest covers
};

// The digests of `paths`, in the same order, hashed on at most as many
// threads as there are cores (and packages). When stderr is a terminal and
// the work lasts more than about a second, one line there shows the
// progress, updated in place and cleared at the end. `open`, when given,
// opens each package instead of the default.
std::vector<PackageDigest> sha256OfFiles(const std::vector<std::string>& paths,
                                         const OpenPackage& open = {});

// How far the work (`activity`: "hashing", "fetching") has come, as the
// progress line says it:
// "hashing: 1 of 4 packages, 1.4 GiB of 5.7 GiB (25%), 361.5 MiB/s, 12 s left".
// The time left assumes the rate so far holds for the bytes still to read.
// A `totalBytes` of 0 means the total is not known (a package that is not a
// regular file): then the line says what was done and the rate only.
std::string progressText(std::string_view activity, std::size_t packagesDone, std::size_t packages,
                         std::uint64_t bytesDone, std::uint64_t totalBytes, double seconds);

// One line on stderr, rewritten in place, when stderr is a terminal and the
// work has lasted a second; cleared at the end of its life. Silent
// otherwise.
class ProgressLine {
public:
    ProgressLine(std::string_view activity, std::size_t packages, std::uint64_t totalBytes);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // Shows the line for the work done so far, `seconds` after the start.
    void update(std::size_t packagesDone, std::uint64_t bytesDone, double seconds);

private:
    std::string activity_;
    std::size_t packages_;
    std::uint64_t totalBytes_;
    bool terminal_;
    bool shown_ = false;
};

}  // namespace cli
