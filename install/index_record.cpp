/*
 * Turns the memory of an accepted index into text and back, and judges whether a newly presented
 * index may follow it. indexRecordText and parseIndexRecord mirror each other line by line, so a
 * change to one needs the same change in the other. acceptedIndexOf reduces an admission to what
 * is recorded; indexStillBinds then tells whether a record still holds under a keyring, and
 * indexRegression whether the presented index falls behind it. Those two do not call each other,
 * and combining them is left to the caller.
 */
#include "install/index_record.hpp"

#include <algorithm>

#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/release_index.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"

namespace installer {

using cli::Failure;
using cli::quote;

namespace {

// Compared whole with the first line, so a record with another number at the end is refused, not
// read in part.
constexpr std::string_view header = "manifest-install index-state 1";

}  // namespace

std::string indexRecordText(const IndexRecord& record) {
    // The order of the lines is fixed, since the parser finds each by its position. Values are
    // written as they are: a source must hold no newline, or the count of lines would no longer
    // fit. The final newline is required as well.
    return std::string(header) + "\nsource " + record.source + "\nindex-naam " + record.index.naam +
           "\nindex-volg " + std::to_string(record.index.volg) + "\nindex-sha256 " +
           record.index.sha256 + "\nindex-keys " + indexKeysText(record.index.keys) +
           "\nunnamed-keys " + indexKeysText(record.unnamedKeys) + "\n";
}

IndexRecord parseIndexRecord(std::string_view text, const std::string& shownPath) {
    // Always throws; the return type only lets the checks below be written as one return
    // statement.
    const auto refuse = [&](const std::string& rule) -> IndexRecord {
        throw Failure("index state file " + shownPath + " " + rule +
                      "; if this installation did not write it, remove it (the next run "
                      "writes it anew from the index it accepts)");
    };
    if (!mv::isUtf8(text)) return refuse("is not UTF-8 text");
    const auto lines = mv::splitAt(text, '\n');
    // Seven lines, each ended by a newline, split into eight pieces with the last one empty.
    // Without the final newline there are only seven pieces, and the record is refused as cut
    // short.
    if (lines.size() != 8 || lines[0] != header || !lines.back().empty()) {
        return refuse("is not an index state (seven lines: '" + std::string(header) +
                      "', 'source SOURCE', 'index-naam NAAM', 'index-volg N', 'index-sha256 "
                      "HEX', 'index-keys KEY...', 'unnamed-keys KEY...')");
    }
    const auto field = [&](std::size_t at, std::string_view key) -> std::string_view {
        const std::string prefix = std::string(key) + " ";
        if (!lines[at].starts_with(prefix)) {
            refuse("line " + std::to_string(at + 1) + " is not '" + std::string(key) + " ...'");
        }
        return lines[at].substr(prefix.size());
    };
    IndexRecord record;
    record.source = std::string(field(1, "source"));
    record.index.naam = std::string(field(2, "index-naam"));
    const auto volg = cli::countIn(field(3, "index-volg"));
    record.index.sha256 = std::string(field(4, "index-sha256"));
    const auto keys = indexKeysIn(field(5, "index-keys"));
    const auto unnamed = indexKeysIn(field(6, "unnamed-keys"));
    // This must come before the three optionals are dereferenced below.
    if (record.source.empty() || !mv::naamFits(record.index.naam) || !volg ||
        !mv::sha256Fits(record.index.sha256) || !keys || !unnamed) {
        return refuse("holds a value that breaks its rule");
    }
    record.index.volg = *volg;
    record.index.keys = *keys;
    record.unnamedKeys = *unnamed;
    return record;
}

std::string indexRecordName(const std::string& source, const std::string& indexNaam) {
    // The source goes in as a hash, so its characters need not suit a file name, and two sources
    // that offer the same index naam get a record each.
    return "index-" + indexNaam + "-" + cli::sha256OfText(source).substr(0, 16) + ".state";
}

AcceptedIndex acceptedIndexOf(const Admitted& index) {
    AcceptedIndex accepted{index.manifest.naam, index.manifest.volg, index.manifest.sha256, {}};
    std::vector<const Signature*> all;
    for (const auto& one : index.signatures) all.push_back(&one);
    for (const auto& one : index.vouchers) all.push_back(&one);
    // The keys point into one keyring's list, so ordering by address gives keyring order. The
    // pointers are compared but never followed, as that keyring may have been replaced since; the
    // text comes from keyText.
    std::sort(all.begin(), all.end(), [](const Signature* a, const Signature* b) {
        return std::less<const TrustedKey*>()(a->key, b->key);
    });
    for (const auto* one : all) {
        // A release key can stand in both lists and is recorded once: signatures A and C with
        // vouchers A and B give A, B, C. At the limit, the keys latest in keyring order are the
        // ones left out.
        if (accepted.keys.size() == maxRecordedIndexKeys) break;
        if (std::find(accepted.keys.begin(), accepted.keys.end(), one->keyText) ==
            accepted.keys.end()) {
            accepted.keys.push_back(one->keyText);
        }
    }
    return accepted;
}

bool indexStillBinds(const Keyring& keyring, const AcceptedIndex& recorded,
                     const std::vector<std::string>& unnamedKeys) {
    // One key lost is enough to release the record: with A and B recorded and B revoked, it no
    // longer binds. all_of is true for an empty list, which is why a record with no keys at all
    // binds. No instant is taken, so the mere passing of time does not free a machine from its
    // record.
    const auto& keys = recorded.keys.empty() ? unnamedKeys : recorded.keys;
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& text) {
        return std::any_of(keyring.keys.begin(), keyring.keys.end(), [&](const TrustedKey& key) {
            return key.text == text && !keyring.revoked.contains(key.text) &&
                   keyring.mayCover(key, recorded.naam);
        });
    });
}

std::vector<std::string> keysThatMaySign(const Keyring& keyring, const std::string& naam,
                                         std::int64_t at) {
    std::vector<std::string> keys;
    for (const auto& key : keyring.keys) {
        if (keys.size() == maxRecordedIndexKeys) break;
        // Here the standing is judged at an instant, unlike in indexStillBinds.
        if (keyring.standingOf(key, at) == Standing::trusted && keyring.mayCover(key, naam)) {
            keys.push_back(key.text);
        }
    }
    return keys;
}

std::string indexRegression(const AcceptedIndex& recorded, const AcceptedIndex& presented,
                            const std::string& shown) {
    const std::string acceptedText = "the index " + quote(recorded.naam) + " at volg " +
                                     std::to_string(recorded.volg) + " (sha256 " + recorded.sha256 +
                                     ")";
    // After volg 12, the same index again at 12 may follow, and so may 13; 12 with another sha256
    // and 11 may not. The two naams are not compared, so the caller must pass records of the same
    // index.
    if (presented.volg == recorded.volg && presented.sha256 != recorded.sha256) {
        return shown + " accepted " + acceptedText + "; volg " + std::to_string(presented.volg) +
               " with another sha256 is a different index under a used volg";
    }
    if (presented.volg < recorded.volg) {
        return shown + " accepted " + acceptedText + "; the index's volg " +
               std::to_string(presented.volg) + " is older: a mirror replaying an old index";
    }
    return "";
}

}  // namespace installer
