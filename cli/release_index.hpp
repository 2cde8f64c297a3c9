// A release index: every package of a release with its sha256, volg and
// size (grootte), one line each, in a file the publisher signs as a package of its own (format:
// docs/index.md). The signer writes it; the installer reads it piece by
// piece as it hashes it, so an index of any length takes the memory of one
// line. Sorted by naam with no naam twice, so a reader needs no table to
// find one package or to walk beside a sorted listing of a mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// Version 2, which the signer writes, lists each package's size; version 1
// (without it) is still read.
inline constexpr std::string_view indexHeader = "manifest-sign-index 2";
inline constexpr std::string_view indexHeaderVersion1 = "manifest-sign-index 1";

// The longest line is 52 + 1 + 64 + 1 + 19 + 1 + 19 bytes; anything longer
// is not an index line, and a reader never buffers more.
inline constexpr std::size_t maxIndexLineBytes = 256;

struct IndexEntry {
    std::string naam;
    std::string sha256;
    std::int64_t volg = 0;
    std::optional<std::int64_t> grootte;  // absent only in a version 1 index
};

// "NAAM SHA256 VOLG GROOTTE" (or "NAAM SHA256 VOLG" for an entry without a
// size) and a line feed.
std::string indexLine(const IndexEntry& entry);

// A volg or other count as this project writes it: 1 to 2^63-1 in decimal,
// without a sign or a leading zero.
std::optional<std::int64_t> countIn(std::string_view text);

// A size in bytes as this project writes it: 0 to 2^63-1 in decimal,
// without a sign or a leading zero.
std::optional<std::int64_t> sizeIn(std::string_view text);

// Reads an index in pieces as they arrive, handing each entry to `visit`.
// Throws Failure naming `shownName`, the line and the rule at the first
// line that breaks the format; finish() refuses an index cut short.
class IndexReader {
public:
    using Visit = std::function<void(const IndexEntry&)>;
    IndexReader(std::string shownName, Visit visit);

    void feed(std::string_view bytes);
    void finish();
    // The format version its first line gave (1 or 2); 0 before it.
    int version() const { return version_; }

private:
    void takeLine(std::string_view line);
    [[noreturn]] void refuse(const std::string& rule) const;

    std::string shownName_;
    Visit visit_;
    std::string pending_;
    std::size_t line_ = 0;
    std::string lastNaam_;
    int version_ = 0;
};

// The index's supplement (docs/index.md): for each release the index lists,
// the SHA-256 of each of its envelopes and the key of each further one, so
// that a consumer asks for exactly the envelopes there are, by their
// digest-addressed names. The index's own envelopes carry its digest and
// size ("bijlage", "bijlage_grootte"); the file itself stands only under
// its digest-addressed name. An index without it (or a reader that does not
// know it) is read as before: it is an addition, never a condition.
inline constexpr std::string_view supplementHeader = "manifest-sign-supplement 1";

// Where a mirror holds a file by its SHA-256: "by-hash/SHA256/<64 hex>",
// beside the names a release's files have.
inline constexpr std::string_view byHashDirectory = "by-hash/SHA256";
std::string byHashName(std::string_view sha256);

// The most further envelopes (NAME.KEY.envelope) a supplement line lists; a
// release with more is left out, and a consumer asks for its envelopes as
// it does without a supplement.
inline constexpr std::size_t maxSupplementKeys = 32;
// The longest line: a naam, the first envelope's SHA-256, and
// maxSupplementKeys words "KEY:SHA256" (52 + 1 + 64 + 32 * (1 + 43 + 1 +
// 64) = 3605 bytes).
inline constexpr std::size_t maxSupplementLineBytes = 4096;

struct SupplementEntry {
    std::string naam;
    std::string firstEnvelope;  // the SHA-256 of NAME.envelope
    // (KEY, SHA-256 of NAME.KEY.envelope), in the directory's order
    std::vector<std::pair<std::string, std::string>> keyEnvelopes;
};

// "NAAM SHA256 KEY:SHA256 ..." and a line feed.
std::string supplementLine(const SupplementEntry& entry);

// The entries of a supplement, in its order; throws Failure naming
// `shownName` and the line at the first that breaks the format.
std::vector<SupplementEntry> readSupplement(std::string_view text, const std::string& shownName);

}  // namespace cli
