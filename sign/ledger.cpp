#include "sign/ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "cli/failure.hpp"
#include "cli/files.hpp"
#include "core/envelope.hpp"
#include "core/manifest.hpp"
#include "sign/times.hpp"

namespace sign {

using cli::Failure;
using cli::quote;
using cli::withErrno;

namespace {

constexpr std::string_view headerWord = "manifest-sign-ledger 1 ";

std::string named(const std::string& path) {
    return "ledger " + quote(path);
}

[[noreturn]] void malformed(const std::string& path, std::size_t line, const std::string& why) {
    throw Failure(named(path) + " line " + std::to_string(line) + ": " + why +
                  "; a ledger is never ignored: mend the line or move the file away");
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return fields;
}

LedgerRecord parseRecord(std::string_view line, std::size_t number, const std::string& path) {
    const auto fields = fieldsOf(line);
    if (fields.size() != 4) malformed(path, number, "not VOLG NAAM SHA256 SIGNED-AT");
    LedgerRecord record;
    const auto [end, error] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), record.volg);
    if (error != std::errc() || end != fields[0].data() + fields[0].size() || fields[0][0] == '+' ||
        !mv::countFits(record.volg)) {
        malformed(path, number, "volg " + quote(fields[0]) + " is not an integer from 1");
    }
    if (!mv::naamFits(fields[1]))
        malformed(path, number, "naam " + quote(fields[1]) + " is invalid");
    if (!mv::sha256Fits(fields[2])) {
        malformed(path, number, "sha256 " + quote(fields[2]) + " is not 64 lowercase hex digits");
    }
    if (!parseUtc(fields[3]) || fields[3].size() != 20) {
        malformed(path, number,
                  "signing time " + quote(fields[3]) + " is not YYYY-MM-DDTHH:MM:SSZ");
    }
    record.naam = fields[1];
    record.sha256 = fields[2];
    record.line = number;
    return record;
}

// Calls `take` with each line of `fd`, numbered from 1, without its line
// feed; a line longer than maxLedgerLineBytes or not ended by one is refused.
template <typename Take>
void forEachLine(int fd, const std::string& path, Take take) {
    std::string line;
    std::size_t number = 1;
    char buffer[16384];
    for (;;) {
        const std::size_t got = cli::readSome(fd, buffer, sizeof buffer, named(path));
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                take(std::string_view(line), number++);
                line.clear();
            } else if (line.size() == maxLedgerLineBytes) {
                malformed(path, number,
                          "longer than " + std::to_string(maxLedgerLineBytes) + " bytes");
            } else {
                line += buffer[i];
            }
        }
        if (got < sizeof buffer) break;
    }
    if (!line.empty()) malformed(path, number, "cut short (no line feed at its end)");
}

std::vector<LedgerRecord> readRecords(int fd, const std::string& path, std::string& key,
                                      bool& hasHeader) {
    std::vector<LedgerRecord> records;
    forEachLine(fd, path, [&](std::string_view line, std::size_t number) {
        if (number == 1) {
            const std::string_view text = line.substr(std::min(line.size(), headerWord.size()));
            if (!line.starts_with(headerWord) || !mv::keyFromText(text) || text.size() != 43) {
                malformed(path, number, "not 'manifest-sign-ledger 1 PUBLIC_KEY'");
            }
            key = text;
            hasHeader = true;
            return;
        }
        records.push_back(parseRecord(line, number, path));
    });
    return records;
}

}  // namespace

Ledger::Ledger(const std::string& path, const std::string& publicKeyText)
    : path_(path), publicKeyText_(publicKeyText) {
    fd_ = mv::Descriptor(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    const bool created = fd_.valid();
    if (!created && errno == EEXIST) {
        fd_ = mv::Descriptor(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd_.valid()) throw Failure(withErrno("cannot open the " + named(path)));
    if (created) cli::syncDirectoryOf(path);
    // Held until this run's records are synced: a second run on this
    // machine waits here, then reads them.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw Failure(withErrno("cannot lock the " + named(path)));
    }
    std::string key;
    records_ = readRecords(fd_.get(), path, key, hasHeader_);
    if (hasHeader_ && key != publicKeyText) {
        throw Failure(named(path) + " records the signatures of the key " + key + ", not of " +
                      publicKeyText + "; give this key's ledger with --ledger FILE");
    }
}

std::vector<LedgerRecord> Ledger::read(const std::string& path, std::string& publicKeyText) {
    const mv::Descriptor fd = cli::openForReading(path, "ledger");
    bool hasHeader = false;
    return readRecords(fd.get(), path, publicKeyText, hasHeader);
}

std::int64_t Ledger::nextVolg() const {
    std::int64_t highest = 0;
    for (const auto& record : records_) highest = std::max(highest, record.volg);
    if (highest == std::numeric_limits<std::int64_t>::max()) {
        throw Failure(named(path_) + ": every volg is used");
    }
    return highest + 1;
}

void Ledger::requireAllowed(std::int64_t volg, const std::vector<Signed>& items) const {
    const auto highest = std::max_element(
        records_.begin(), records_.end(),
        [](const LedgerRecord& a, const LedgerRecord& b) { return a.volg < b.volg; });
    if (highest == records_.end() || volg > highest->volg) return;
    for (const auto& [naam, sha256] : items) {
        const auto same = std::find_if(records_.begin(), records_.end(), [&](const auto& record) {
            return record.volg == volg && record.naam == naam && record.sha256 == sha256;
        });
        if (same != records_.end()) continue;
        const auto taken = std::find_if(records_.begin(), records_.end(),
                                        [&](const auto& record) { return record.volg == volg; });
        const std::string fix = "; use --volg next (" + std::to_string(highest->volg + 1) + ")";
        if (taken != records_.end()) {
            throw Failure("volg " + std::to_string(volg) + " was given to " + taken->naam +
                          " sha256 " + taken->sha256 + " (" + named(path_) + " line " +
                          std::to_string(taken->line) + "), not to " + naam + " sha256 " + sha256 +
                          "; a volg is re-used only to re-sign the same naam and sha256" + fix);
        }
        throw Failure("volg " + std::to_string(volg) + " is not greater than volg " +
                      std::to_string(highest->volg) + ", which this key signed before (" +
                      named(path_) + " line " + std::to_string(highest->line) +
                      "); consumers would refuse it as a replay" + fix);
    }
}

void Ledger::record(std::int64_t volg, const std::vector<Signed>& items, std::int64_t now) {
    std::string lines;
    if (!hasHeader_) lines = std::string(headerWord) + publicKeyText_ + "\n";
    const std::string signedAt = utcText(now);
    for (const auto& [naam, sha256] : items) {
        lines += std::to_string(volg) + " " + naam + " " + sha256 + " " + signedAt + "\n";
    }
    // One write on a descriptor opened O_APPEND: the lines land at the end
    // together.
    cli::writeWhole(fd_.get(), lines, "the " + named(path_));
    if (::fsync(fd_.get()) != 0) throw Failure(withErrno("cannot sync the " + named(path_)));
    hasHeader_ = true;
}

}  // namespace sign
