/*
 * Admits a release index, reads its file in a single pass that both hashes and parses the bytes,
 * and holds a package's manifest against the entry listed for it. readIndex gets the admission
 * from the envelopes and hands it to readAdmittedIndex; requireListed calls readIndex with a
 * visitor that picks out one entry. Entries reach a visitor before the digest has been judged, so
 * what it gathered counts only once the call has returned. An expired admission, at first or when
 * judged again under the lock, leaves through refuseStaleIndex.
 */
#include "install/index.hpp"

#include <sys/stat.h>

#include <exception>

#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/opening.hpp"

namespace installer {

using cli::Failure;
using cli::quote;

std::optional<IndexFiles> indexFilesFrom(const cli::Options& options) {
    const std::string* envelope = options.optional("index");
    const std::string* index = options.optional("index-file");
    if (!envelope && !index) return std::nullopt;
    // Exactly one of the two was given here, as the case of neither has already returned.
    if (!envelope || !index) {
        throw cli::UsageError("--index INDEX_ENVELOPE and --index-file INDEX go together");
    }
    cli::requireEnvelopeInItsPlace(*envelope, *index, "--index INDEX_ENVELOPE --index-file INDEX");
    return IndexFiles{*envelope, *index};
}

// An index lives a day or so: one past its geldig_tot is stale, and only the
// publisher can mend it.
void refuseStaleIndex(const Expired& expired) {
    // What leaves is a plain Failure and no longer an Expired: the reason code stays, but an outer
    // handler for Expired does not match it, so the advice is not added a second time.
    throw Failure(cli::reason::expired,
                  std::string(expired.what()) +
                      ": the publisher signs the index again before it expires (daily, with "
                      "manifest-sign refresh-index, or manifest-sign index --resign), and this one "
                      "was not; fetch a current index, or ask the publisher to sign it again");
}

Admitted readIndex(const Keyring& keyring, const IndexFiles& files, std::int64_t at,
                   const cli::IndexReader::Visit& visit) {
    // Held as an optional so that it outlives the try block. refuseStaleIndex does not return, so
    // the optional is filled whenever the last line is reached.
    std::optional<Admitted> admittedIndex;
    try {
        // The naam demanded of the envelopes is the index file's own base name: a file at
        // "/srv/idx" needs envelopes for "idx", and a renamed index is not admitted. A Failure
        // other than Expired passes through unchanged.
        admittedIndex = admitIndex(keyring, releaseEnvelopes(files.envelopePath, keyring),
                                   cli::baseName(files.path), at);
    } catch (const Expired& expired) {
        refuseStaleIndex(expired);
    }
    return readAdmittedIndex(std::move(*admittedIndex), files, visit);
}

Admitted readAdmittedIndex(Admitted admitted, const IndexFiles& files,
                           const cli::IndexReader::Visit& visit) {
    const std::string shown = quote(files.path);
    const mv::Descriptor fd = cli::openInItsDirectory(files.path, "index");
    // The type is asked of the open descriptor and not of the path, so the file checked is the
    // very one hashed below, even if the name is pointed elsewhere in between.
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw Failure("index " + shown + " is not a regular file");
    }
    const std::int64_t indexVolg = admitted.manifest.volg;
    cli::IndexReader reader(shown, [&](const cli::IndexEntry& entry) {
        // With an index at volg 40, an entry at 41 is refused before the visitor sees it, and one
        // at 40 passes.
        if (entry.volg > indexVolg) {
            throw Failure("index " + shown + " lists " + quote(entry.naam) + " under volg " +
                          std::to_string(entry.volg) + ", above the index's own volg " +
                          std::to_string(indexVolg) + ": an index lists only earlier releases");
        }
        visit(entry);
    });
    // The digest is judged first: a file that is not the signed index is
    // named as such, whatever its lines say. So a line that breaks the
    // format is kept until the whole file is hashed.
    std::exception_ptr broken;
    const std::string sha256 =
        cli::sha256OfDescriptor(fd.get(), "index " + shown, [&](std::string_view bytes) {
            // After the first broken line the reader is fed no more, but hashing goes on to the
            // end of the file. A Failure thrown by the visitor during feed is held back in the
            // same way; an exception of another type leaves at once.
            if (broken) return;
            try {
                reader.feed(bytes);
            } catch (const Failure&) {
                broken = std::current_exception();
            }
        });
    if (sha256 != admitted.manifest.sha256) {
        throw Failure(cli::reason::tampered, "index " + shown + " has SHA-256 " + sha256 +
                                                 ", but the envelope " + quote(files.envelopePath) +
                                                 " says " + admitted.manifest.sha256);
    }
    // The digest matched, so the broken line is in the bytes that were signed and can be reported
    // as a fault of the index itself. finish comes last for the same reason: what it refuses is
    // then about the signed bytes.
    if (broken) std::rethrow_exception(broken);
    reader.finish();
    return admitted;
}

void requireSameRelease(const cli::IndexEntry& listed, const mv::Manifest& manifest,
                        const std::string& shownIndex) {
    // Both must agree: the same bytes listed under another volg are a different release here.
    if (listed.sha256 != manifest.sha256 || listed.volg != manifest.volg) {
        throw Failure(cli::reason::tampered,
                      shownIndex + " lists " + quote(manifest.naam) + " with sha256 " +
                          listed.sha256 + " under volg " + std::to_string(listed.volg) +
                          ", but its envelope says sha256 " + manifest.sha256 + " under volg " +
                          std::to_string(manifest.volg) + ": not the release the index holds");
    }
    if (listed.grootte && manifest.grootte && *listed.grootte != *manifest.grootte) {
        throw Failure(cli::reason::tampered,
                      shownIndex + " lists " + quote(manifest.naam) + " with grootte " +
                          std::to_string(*listed.grootte) + ", but its envelope says " +
                          std::to_string(*manifest.grootte) + ": not the release the index holds");
    }
}

Admitted requireListed(const Keyring& keyring, const IndexFiles& files, std::int64_t at,
                       const mv::Manifest& manifest) {
    // Filled by the visitor while the index is read, and looked at only after readIndex has
    // returned, when the digest has been found to match.
    std::optional<cli::IndexEntry> listed;
    const Admitted index = readIndex(keyring, files, at, [&](const cli::IndexEntry& entry) {
        if (entry.naam == manifest.naam) listed = entry;
    });
    const std::string shown = "index " + quote(files.path);
    if (!listed) {
        // No tampered reason is given, unlike in requireSameRelease: the index is as signed and
        // simply does not list this naam.
        throw Failure(shown + " (volg " + std::to_string(index.manifest.volg) + ") does not list " +
                      quote(manifest.naam) + ": the publisher's current release does not hold it");
    }
    requireSameRelease(*listed, manifest, shown);
    return index;
}

void requireIndexStillValid(const Keyring& keyring, const Admitted& index, std::int64_t at) {
    try {
        // Only the throw matters, so the new admission is dropped. A refusal for anything but
        // time, such as a key no longer trusted, passes through as it is.
        readmitIndex(keyring, index, at, " (judged again under the lock)");
    } catch (const Expired& expired) {
        refuseStaleIndex(expired);
    }
}

}  // namespace installer
