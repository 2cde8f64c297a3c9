#include "update/fetch.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "cli/durable.hpp"
#include "cli/failure.hpp"
#include "cli/hashing.hpp"
#include "cli/opening.hpp"
#include "cli/ownership.hpp"
#include "install/state.hpp"

namespace installer {
namespace {

using cli::Failure;
using cli::modeText;
using cli::quote;
using cli::withErrno;

// At most this many redirects are followed for one file.
constexpr long maxRedirects = 5;

// Read from a local source through a buffer of this size.
constexpr std::size_t pieceBytes = 1 << 20;

constexpr std::string_view partSuffix = ".part";

// libcurl's receive buffer for each transfer (at most 8 at once by
// default; maxParallel bounds it to 8 MiB).
constexpr long receiveBufferBytes = 512 * 1024;

// libcurl's global state, set up once for the process before the first
// handle (the program is single-threaded here).
void curlOnce() {
    static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (started != CURLE_OK) throw Failure("cannot initialise libcurl");
}

// The part file of a request: for a package, named by the SHA-256 it must
// reach, so that a part is resumed only towards the same bytes.
std::string partName(const FetchRequest& request) {
    if (request.resumable && !request.sha256.empty()) {
        return request.name + "." + request.sha256 + std::string(partSuffix);
    }
    return request.name + std::string(partSuffix);
}

// What the server said last time of a file that may change under its name
// (an envelope: asked for with no SHA-256), kept beside its copy in the
// cache as NAME.validators, so that the next run asks for it only if it
// changed (If-None-Match, If-Modified-Since). Only ever a hint to the
// server: whatever it answers, the copy used is judged as a fresh one is.
constexpr std::string_view validatorsSuffix = ".validators";
constexpr std::size_t maxValidatorBytes = 256;

struct Validators {
    std::string etag;          // the ETag header's value, as sent
    std::string lastModified;  // the Last-Modified header's value, as sent
    bool empty() const { return etag.empty() && lastModified.empty(); }
};

// Whether a header's value may be kept and sent back: printable ASCII
// (never a line break to end the header early), bounded, no outer space;
// an ETag (a quoted string, maybe W/) has no space at all.
bool sendable(std::string_view value, bool spaces) {
    if (value.empty() || value.size() > maxValidatorBytes || value.front() == ' ' ||
        value.back() == ' ') {
        return false;
    }
    return std::all_of(value.begin(), value.end(),
                       [&](char c) { return (c > ' ' && c <= '~') || (spaces && c == ' '); });
}

std::string validatorsName(const FetchRequest& request) {
    return request.name + std::string(validatorsSuffix);
}

// The validators kept for `request`, read strictly ("etag VALUE" and
// "last-modified VALUE" lines, each at most once, in that order): anything
// else, or none, and the file is asked for whole.
Validators readValidators(int cacheFd, const FetchRequest& request) {
    const mv::Descriptor fd(::openat(cacheFd, validatorsName(request).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > static_cast<off_t>(2 * maxValidatorBytes + 32)) {
        return {};
    }
    char buffer[2 * maxValidatorBytes + 33];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) return {};
    std::string_view text(buffer, static_cast<std::size_t>(got));
    Validators kept;
    const auto line = [&](std::string_view key, std::string& into, bool spaces) {
        if (!text.starts_with(key)) return true;
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view value = text.substr(key.size(), end - key.size());
        if (!sendable(value, spaces)) return false;
        into = std::string(value);
        text.remove_prefix(end + 1);
        return true;
    };
    if (!line("etag ", kept.etag, false) || !line("last-modified ", kept.lastModified, true) ||
        !text.empty()) {
        return {};
    }
    return kept;
}

// Whether what the server said of the file it sent may be kept to ask with:
// only when the file was last modified in an earlier second than the
// answer was made. A server's validators are as fine as its clock's
// seconds (nginx's ETag is the mtime's second and the size): a file changed
// again within the second it was fetched in, to the same size, would keep
// its ETag and Last-Modified, and every later run would be told 304 for the
// older copy.
bool settled(const Validators& received, const std::string& date) {
    if (received.lastModified.empty() || date.empty()) return false;
    const time_t modified = curl_getdate(received.lastModified.c_str(), nullptr);
    const time_t answered = curl_getdate(date.c_str(), nullptr);
    return modified != -1 && answered != -1 && answered > modified;
}

// Keeps `kept` for `request`'s copy just put in the cache; a file that
// cannot be written is a run that asks for the whole file next time.
void writeValidators(int cacheFd, const FetchRequest& request, const Validators& kept) {
    std::string text;
    if (sendable(kept.etag, false)) text += "etag " + kept.etag + "\n";
    if (sendable(kept.lastModified, true)) text += "last-modified " + kept.lastModified + "\n";
    if (text.empty()) return;
    const mv::Descriptor fd(::openat(cacheFd, validatorsName(request).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() && mv::writeAll(fd.get(), text)) return;
    ::unlinkat(cacheFd, validatorsName(request).c_str(), 0);
}

// The bytes of one file as they arrive: written to its part file, hashed,
// and never past the request's limit.
class Sink {
public:
    Sink(const Cache& cache, const FetchRequest& request, std::string shown)
        : cache_(cache), request_(request), shown_(std::move(shown)), part_(partName(request)) {}

    // Opens the part file: a package's part left by an earlier run is kept
    // and hashed again, so the download goes on from its end; anything else
    // starts empty.
    void open() {
        const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                          (request_.resumable ? 0 : O_TRUNC);
        fd_ = mv::Descriptor(::openat(cache_.fd(), part_.c_str(), flags, 0600));
        if (!fd_.valid()) throw Failure(withErrno("cannot open " + shownPart()));
        struct stat info;
        if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            throw Failure(shownPart() + " is not a regular file; remove it and run again");
        }
        if (static_cast<std::uint64_t>(info.st_size) >= request_.limit) {
            // A part as long as the whole (or longer) is not a part of it.
            restart();
            return;
        }
        std::vector<char> piece(pieceBytes);
        for (;;) {
            const std::size_t got =
                cli::readSome(fd_.get(), piece.data(), piece.size(), shownPart());
            if (got == 0) break;
            hash_.update({piece.data(), got});
            written_ += got;
        }
    }

    // Takes the next bytes; false (with the reason kept) when they would
    // pass the limit or cannot be written.
    bool take(std::string_view bytes) {
        if (bytes.size() > request_.limit - written_) {
            reject(
                cli::reason::tampered,
                shown_ + " is larger than the " + std::to_string(request_.limit) + " bytes " +
                    (request_.exactSize ? "the signed index or envelope gives" : "allowed for it") +
                    ": the transfer was abandoned (a broken or hostile source)");
            return false;
        }
        if (!mv::writeAll(fd_.get(), bytes)) {
            fail(cli::reason::refused, withErrno("cannot write " + shownPart()));
            return false;
        }
        hash_.update(bytes);
        written_ += bytes.size();
        return true;
    }

    // Empties the part: the server sends the file from its start after all.
    void restart() {
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
            throw Failure(withErrno("cannot empty " + shownPart()));
        }
        hash_.restart();
        written_ = 0;
    }

    // The result once the source has sent all it will: the part renamed to
    // its name when it is whole and, for a package, the bytes asked for.
    Fetched finish() {
        Fetched fetched;
        fetched.bytes = written_;
        if (error_.empty() && request_.exactSize && written_ != request_.limit)
            fail(cli::reason::interrupted, cutShort());
        if (error_.empty() && !request_.sha256.empty()) {
            fetched.sha256 = hash_.hex();
            if (fetched.sha256 != request_.sha256) {
                reject(cli::reason::tampered,
                       shown_ + " has SHA-256 " + fetched.sha256 + ", not the " + request_.sha256 +
                           " the signed index gives: the source serves other bytes than the "
                           "publisher signed; removed from the cache");
            }
        }
        if (!error_.empty()) {
            fetched.error = error_;
            fetched.reason = reason_;
            fetched.missing = missing_;
            // A package's part that is whole so far is kept for the next
            // run; anything else is removed, never taken for a part again.
            if (discard_ || !request_.resumable || written_ == 0) {
                ::unlinkat(cache_.fd(), part_.c_str(), 0);
            }
            // A whole copy an earlier run left is not what the source
            // holds now (a key's envelope withdrawn): never read again.
            ::unlinkat(cache_.fd(), validatorsName(request_).c_str(), 0);
            ::unlinkat(cache_.fd(), request_.name.c_str(), 0);
            return fetched;
        }
        if (fetched.sha256.empty()) fetched.sha256 = hash_.hex();
        // What the server said of the copy this replaces is not said of
        // this one: gone before it takes the name (the caller keeps its own).
        ::unlinkat(cache_.fd(), validatorsName(request_).c_str(), 0);
        if (::renameat(cache_.fd(), part_.c_str(), cache_.fd(), request_.name.c_str()) != 0) {
            fetched.error = withErrno("cannot rename " + shownPart());
            fetched.reason = cli::reason::refused;
            return fetched;
        }
        fetched.path = cache_.path() + "/" + request_.name;
        return fetched;
    }

    // The server answered 304 Not Modified: the copy the cache holds is
    // taken, read and hashed again as a fresh one would be (its caller
    // judges it as it judges any), within the request's limit. A 304 to a
    // request that asked for no such thing, or with no copy to take, is a
    // broken or lying server: the file could not be had.
    Fetched notModified(bool asked) {
        ::unlinkat(cache_.fd(), part_.c_str(), 0);
        Fetched fetched;
        const std::string path = cache_.path() + "/" + request_.name;
        const mv::Descriptor fd(
            ::openat(cache_.fd(), request_.name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat info;
        if (!asked || !fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > request_.limit) {
            fetched.error = shown_ + " was answered 304 Not Modified, " +
                            (asked ? "and the cache holds no copy of it to take"
                                   : "though it was not asked whether it changed") +
                            ": not taken (a broken server or proxy); try again later, or tell "
                            "the mirror's administrator";
            fetched.reason = cli::reason::unreachable;
            ::unlinkat(cache_.fd(), validatorsName(request_).c_str(), 0);
            return fetched;
        }
        try {
            fetched.sha256 = cli::sha256OfDescriptor(fd.get(), quote(path));
        } catch (const Failure& failure) {
            fetched.error = failure.what();
            fetched.reason = failure.reason;
            return fetched;
        }
        fetched.bytes = static_cast<std::uint64_t>(info.st_size);
        fetched.path = path;
        return fetched;
    }

    // The transfer failed, but what arrived is still the start of the file.
    void fail(cli::Reason why, std::string reason) {
        if (!error_.empty()) return;
        error_ = std::move(reason);
        reason_ = why;
    }
    // The source has no such file.
    void missing(std::string reason) {
        fail(cli::reason::missing, std::move(reason));
        missing_ = true;
    }
    // What arrived is not the start of the file asked for.
    void reject(cli::Reason why, std::string reason) {
        fail(why, std::move(reason));
        discard_ = true;
    }
    std::string cutShort() const {
        return shown_ + " ended after " + std::to_string(written_) + " of its " +
               std::to_string(request_.limit) + " bytes" +
               (request_.resumable ? ": the next run goes on from there" : "");
    }
    std::uint64_t limit() const { return request_.limit; }
    bool failed() const { return !error_.empty(); }
    std::uint64_t written() const { return written_; }
    const std::string& shown() const { return shown_; }

private:
    std::string shownPart() const { return quote(cache_.path() + "/" + part_); }

    const Cache& cache_;
    const FetchRequest& request_;
    std::string shown_;
    std::string part_;
    mv::Descriptor fd_;
    cli::Sha256 hash_;
    std::uint64_t written_ = 0;
    std::string error_;
    cli::Reason reason_;
    bool discard_ = false;
    bool missing_ = false;
};

// A file the cache holds whole already: its size and SHA-256 are the ones
// asked for (hashed again, never taken on trust).
std::optional<Fetched> alreadyCached(const Cache& cache, const FetchRequest& request) {
    if (request.sha256.empty()) return std::nullopt;
    const mv::Descriptor fd(::openat(cache.fd(), request.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (request.exactSize ? static_cast<std::uint64_t>(info.st_size) != request.limit
                           : static_cast<std::uint64_t>(info.st_size) > request.limit)) {
        return std::nullopt;
    }
    const std::string path = cache.path() + "/" + request.name;
    if (cli::sha256OfDescriptor(fd.get(), quote(path)) != request.sha256) return std::nullopt;
    return Fetched{path, request.sha256, static_cast<std::uint64_t>(info.st_size), "", {}};
}

// A file the source should have and has not.
std::string missingFrom(const std::string& shown, const std::string& how) {
    return shown + " is " + how +
           ": the mirror is incomplete or not in step with its index; its administrator must "
           "sync it";
}

// One HTTP transfer under way.
struct Transfer {
    Transfer(const Cache& cache, const FetchRequest& request, std::string address,
             std::size_t position)
        : url(std::move(address)), sink(cache, request, quote(url)), index(position) {}
    std::string url;
    Sink sink;
    std::size_t index;          // of its request, in the requests of the fetch
    Validators sent;            // what the request's condition gave (none: not conditional)
    Validators received;        // what the last response said of the file
    std::string date;           // the last response's Date
    std::uint64_t drained = 0;  // bytes of an error's body read and dropped
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers{nullptr, curl_slist_free_all};
    std::uint64_t resumed = 0;  // the bytes asked to skip (a Range from there)
    bool bodyStarted = false;   // whether the body's first bytes were judged
    std::string contentRange;   // of the last response
    std::string location;       // of the last response
    std::unique_ptr<CURL, void (*)(CURL*)> handle{curl_easy_init(), curl_easy_cleanup};
    char errorText[CURL_ERROR_SIZE] = {};
};

// A header line "Name: value" of the response: what the transfer needs of
// it is kept. A new status line starts a new response (after a redirect).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
        if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) {
            return std::nullopt;
        }
        std::string_view rest = line.substr(name.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        while (!rest.empty() &&
               (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
            rest.remove_suffix(1);
        }
        return std::string(rest);
    };
    if (line.starts_with("HTTP/")) {
        transfer.contentRange.clear();
        transfer.location.clear();
        transfer.received = {};
        transfer.date.clear();
    } else if (auto range = value("content-range:")) {
        transfer.contentRange = *range;
    } else if (auto location = value("location:")) {
        transfer.location = *location;
    } else if (auto etag = value("etag:")) {
        transfer.received.etag = *etag;
    } else if (auto modified = value("last-modified:")) {
        transfer.received.lastModified = *modified;
    } else if (auto date = value("date:")) {
        transfer.date = *date;
    }
    return size * count;
}

// Before the first byte of the body: a resumed transfer must get the rest
// of the same file (206 from where the part ends), or the whole file again
// (200: the server ignored the range), which then replaces the part.
bool judgeBodyStart(Transfer& transfer) {
    transfer.bodyStarted = true;
    long status = 0;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // An error's body (a 404 page) is read and dropped, never taken for the
    // file: read to its end, the connection serves the next file.
    if (status >= 400) return true;
    if (transfer.resumed == 0) return true;
    if (status == 200) {
        transfer.sink.restart();
        return true;
    }
    const std::string wanted = "bytes " + std::to_string(transfer.resumed) + "-";
    if (status == 206 && transfer.contentRange.starts_with(wanted)) return true;
    transfer.sink.reject(
        cli::reason::interrupted,
        transfer.sink.shown() + " was asked for its bytes from " +
            std::to_string(transfer.resumed) + " on and answered " +
            (transfer.contentRange.empty() ? "without a Content-Range"
                                           : "with Content-Range " + quote(transfer.contentRange)) +
            ": abandoned");
    return false;
}

// The most of an error's body read to keep its connection; past it, the
// transfer (and its connection) is dropped.
constexpr std::uint64_t maxErrorBodyBytes = 64 * 1024;

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.bodyStarted && !judgeBodyStart(transfer)) return 0;
    long status = 0;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        transfer.drained += size * count;
        return transfer.drained <= maxErrorBodyBytes ? size * count : 0;
    }
    // Returning less than given makes libcurl stop the transfer at once.
    return transfer.sink.take({data, size * count}) ? size * count : 0;
}

template <typename Value>
void set(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw Failure("libcurl refuses an option it needs (" + std::to_string(option) + ")");
    }
}

// Why a transfer that libcurl ended with `code` failed, in words that say
// what to do.
std::pair<cli::Reason, std::string> reasonFor(Transfer& transfer, CURLcode code,
                                              const FetchSettings& settings) {
    using namespace cli::reason;
    const std::string& shown = transfer.sink.shown();
    long status = 0;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error is the server's answer, whatever libcurl made of its
    // body (read and dropped, or past what may be read of it).
    if (status >= 400) code = CURLE_HTTP_RETURNED_ERROR;
    switch (code) {
        case CURLE_HTTP_RETURNED_ERROR:
            if (status == 404 || status == 410) {
                transfer.sink.missing(
                    missingFrom(shown, "not on the source (HTTP " + std::to_string(status) + ")"));
                return {missing, ""};
            }
            if (status == 416) {
                // The part is longer than the file the server has now: a
                // part that never fits would stop every later run too.
                transfer.sink.reject(
                    cli::reason::interrupted,
                    shown + " was asked for its bytes from " + std::to_string(transfer.resumed) +
                        " on and has fewer (HTTP 416): the part is removed, and the "
                        "next run fetches it whole");
            }
            if (status >= 500) {
                return {unreachable, shown + " failed on the server (HTTP " +
                                         std::to_string(status) + "): try again later"};
            }
            return {unreachable, shown + " was refused by the server (HTTP " +
                                     std::to_string(status) + "): check source in " +
                                     settings.setIn + " (its path, and http:// or https://)"};
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {
                config,
                shown + " redirects to " +
                    (transfer.location.empty() ? std::string("a URL") : quote(transfer.location)) +
                    ", which is not followed: only https from an https source, http or https "
                    "from an http source"};
        case CURLE_TOO_MANY_REDIRECTS:
            return {unreachable,
                    shown + " redirects more than " + std::to_string(maxRedirects) + " times"};
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t micros = 0;
            curl_easy_getinfo(transfer.handle.get(), CURLINFO_TOTAL_TIME_T, &micros);
            // libcurl stops at the time-out give or take its own ticks.
            if (micros + 250000 >= settings.timeout.count() * 1000000) {
                return {interrupted,
                        shown + " took longer than " + std::to_string(settings.timeout.count()) +
                            " seconds (timeout): abandoned; try again, or raise timeout"};
            }
            return {interrupted, shown + " came slower than " +
                                     std::to_string(settings.minimumRate) + " bytes a second for " +
                                     std::to_string(settings.minimumRateWindow.count()) +
                                     " seconds (minimum-rate): abandoned; try again later"};
        }
        case CURLE_FILESIZE_EXCEEDED:
            transfer.sink.reject(cli::reason::tampered,
                                 shown + " announces more than the " +
                                     std::to_string(transfer.sink.limit()) +
                                     " bytes it may have: the transfer was abandoned (a broken or "
                                     "hostile source)");
            break;
        case CURLE_PARTIAL_FILE: return {interrupted, transfer.sink.cutShort()};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            // libcurl's words say which: a chain no trusted CA signed, or a
            // certificate for another host than the source names.
            return {
                config,
                shown + ": the server's certificate is not trusted for this host (" +
                    std::string(transfer.errorText) +
                    "); give the CA that signed it with ca-file in the configuration, or name in "
                    "source the host the certificate is for"};
        default: break;
    }
    const char* detail = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(code);
    std::string advice;
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
            // What a server that speaks plain http answers to https, among
            // other things.
            advice =
                "; the server does not speak TLS there, or the handshake failed: if the "
                "mirror serves http://, say so in source in " +
                settings.setIn;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            advice = "; is the host name in source in " + settings.setIn +
                     " right, and can this machine resolve names?";
            break;
        default:
            advice = "; is the mirror up? If it stays so, check source in " + settings.setIn +
                     " (its host, port and scheme)";
    }
    return {unreachable, shown + " could not be fetched: " + detail + advice};
}

}  // namespace

Cache::Cache(const std::string& path, std::chrono::seconds lockWait) : path_(path) {
    const std::string shown = quote(path);
    // Why it cannot be made or opened, and who must act.
    const auto refuse = [&](const std::string& what) {
        const int error = errno;
        const std::string why = withErrno(what + " " + shown);
        if (error == EACCES || error == EPERM) {
            throw Failure(cli::reason::config,
                          why +
                              ": this run lacks permission; update runs as root (as its "
                              "service does), or as the user who owns the destinations and "
                              "states, with a cache of its own (cache in the configuration)");
        }
        if (error == ELOOP || error == ENOTDIR) {
            throw Failure(cli::reason::config,
                          why + " (it must be a directory, not a symbolic link)");
        }
        throw Failure(why);
    };
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        refuse("cannot make the cache directory");
    }
    fd_ = mv::Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.valid()) refuse("cannot open the cache directory");
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0) {
        throw Failure(withErrno("cannot examine the cache directory " + shown));
    }
    // Whoever can write here could put other bytes where a verified
    // package waits, or hold the lock: the same rule as a state's lock.
    if (const std::string owner = cli::foreignOwner(info); !owner.empty()) {
        throw Failure("cache directory " + shown + " " + owner +
                      "; give the cache to one of "
                      "them (chown) or name another in the configuration");
    }
    if ((info.st_mode & 077) != 0) {
        throw Failure("cache directory " + shown + " has mode " + modeText(info.st_mode) +
                      ": other users can reach what it holds; make it private with: chmod 700 " +
                      shown);
    }
    lockWithin(fd_.get(), info, lockWait, "cache directory " + shown, "using the cache");
}

void Cache::removeAllBut(const std::vector<std::string>& keep) const {
    const std::set<std::string> kept(keep.begin(), keep.end());
    const mv::Descriptor own(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = own.valid() ? ::fdopendir(::dup(own.get())) : nullptr;
    if (!listing) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!name.starts_with("TARQ-OS-")) continue;
        // A kept file's part, named after it, is kept too: the name itself
        // or what comes before any of its dots is a kept name (looked up,
        // so a run of many releases does not compare every pair).
        bool wanted = kept.contains(name);
        for (auto dot = name.find('.'); !wanted && dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
            wanted = kept.contains(name.substr(0, dot));
        }
        if (!wanted) stale.push_back(name);
    }
    ::closedir(listing);
    for (const auto& name : stale) {
        struct stat info;
        if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            ::unlinkat(fd_.get(), name.c_str(), 0);
        }
    }
}

std::string hiddenByTheUnit(const std::string& path) {
    const auto under = [&](std::string_view top) {
        return path == top || path.starts_with(std::string(top) + "/");
    };
    const char* setting = nullptr;
    if (under("/tmp") || under("/var/tmp")) {
        setting = "PrivateTmp=yes gives it a /tmp and /var/tmp of its own";
    } else if (under("/home") || under("/root") || under("/run/user")) {
        setting = "ProtectHome=yes hides /home, /root and /run/user from it";
    }
    if (!setting) return "";
    return std::string("; run as manifest-install-update.service, the unit's ") + setting +
           ": keep the mirror elsewhere (e.g. under /srv), or change that with a drop-in "
           "(systemctl edit manifest-install-update.service)";
}

std::string sourceProblem(const std::string& location) {
    if (location.starts_with("/")) return "";
    if (!location.starts_with("http://") && !location.starts_with("https://")) {
        return "is neither an absolute directory path nor an http:// or https:// URL";
    }
    // libcurl takes "host:" for the scheme's port; a port left out after
    // its ':' is a slip, never meant.
    const std::string_view rest = std::string_view(location).substr(location.find("://") + 3);
    if (const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        authority.ends_with(':')) {
        return "gives no port after its ':'";
    }
    curlOnce();
    const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return "is not a URL libcurl can read";
    }
    for (const auto part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        char* value = nullptr;
        const bool present = curl_url_get(url.get(), part, &value, 0) == CURLUE_OK;
        curl_free(value);
        if (present)
            return "holds a user, a password, a query or a fragment, which a source "
                   "does not take";
    }
    return "";
}

Source::Source(const std::string& location, FetchSettings settings)
    : location_(location), settings_(std::move(settings)), remote_(!location.starts_with("/")) {
    if (const auto problem = sourceProblem(location); !problem.empty()) {
        throw Failure(cli::reason::config, "source " + quote(location) + " " + problem);
    }
    while (location_.size() > 1 && location_.ends_with('/')) location_.pop_back();
    if (remote_) return;
    try {
        directory_ = cli::openDirectory(location_, "source directory");
    } catch (const Failure& failure) {
        // A directory this run cannot open is the configuration's, or the
        // unit's view of the file system: never the mirror's.
        throw Failure(cli::reason::config, failure.what() + std::string(": check source in ") +
                                               settings_.setIn + hiddenByTheUnit(location_));
    }
}

Source::~Source() = default;

std::string Source::shown(const std::string& name) const {
    return quote(location_ + "/" + name);
}

namespace {

// A local source: each file read through the sink, one after the other.
Fetched fetchLocal(int directoryFd, const std::string& directory, const Cache& cache,
                   const FetchRequest& request, const std::string& shown) {
    Sink sink(cache, request, shown);
    sink.open();
    sink.restart();  // a local file is read whole again: nothing to resume
    try {
        struct stat info;
        if (::fstatat(directoryFd, request.sourcePath().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            sink.missing(missingFrom(shown, "not in the source directory"));
            return sink.finish();
        }
        const mv::Descriptor fd =
            cli::openInDirectory(directoryFd, directory, request.sourcePath(), "file");
        std::vector<char> piece(pieceBytes);
        for (;;) {
            const std::size_t got = cli::readSome(fd.get(), piece.data(), piece.size(), shown);
            if (got == 0 || !sink.take({piece.data(), got})) break;
        }
    } catch (const Failure& failure) {
        sink.fail(failure.reason, failure.what());
    }
    return sink.finish();
}

// The easy handle of one transfer, its limits set.
void prepare(Transfer& transfer, const FetchSettings& settings, bool https) {
    CURL* handle = transfer.handle.get();
    if (!handle) throw Failure("cannot start a libcurl transfer");
    set(handle, CURLOPT_URL, transfer.url.c_str());
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_ERRORBUFFER, transfer.errorText);
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https source is never led down to http; an http one may go up.
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    set(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set(handle, CURLOPT_MAXREDIRS, maxRedirects);
    // No CURLOPT_FAILONERROR: it drops the connection of every 404 (an
    // absent key's envelope); the status is judged when the transfer ends.
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    set(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!settings.caFile.empty()) {
        set(handle, CURLOPT_CAINFO, settings.caFile.c_str());
        set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.minimumRate));
    set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.minimumRateWindow.count()));
    set(handle, CURLOPT_TIMEOUT, static_cast<long>(settings.timeout.count()));
    set(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connectTimeout.count()));
    set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.sink.limit()));
    // Larger reads than libcurl's 16 KiB: a package arrives in a
    // thirty-second of the reads, writes and polls.
    set(handle, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    set(handle, CURLOPT_USERAGENT, "manifest-install/" MV_VERSION);
    set(handle, CURLOPT_HEADERFUNCTION, onHeader);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_WRITEFUNCTION, onBody);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_PRIVATE, &transfer);
    transfer.resumed = transfer.sink.written();
    if (transfer.resumed > 0) {
        const std::string range = std::to_string(transfer.resumed) + "-";
        set(handle, CURLOPT_RANGE, range.c_str());  // libcurl copies the text
    }
    if (!transfer.sent.empty()) {
        // A file the cache holds, asked for only if it changed since.
        curl_slist* list = nullptr;
        const auto add = [&](const std::string& line) {
            curl_slist* more = curl_slist_append(list, line.c_str());
            if (!more) {
                curl_slist_free_all(list);
                throw Failure("cannot start a libcurl transfer");
            }
            list = more;
        };
        if (!transfer.sent.etag.empty()) add("If-None-Match: " + transfer.sent.etag);
        if (!transfer.sent.lastModified.empty()) {
            add("If-Modified-Since: " + transfer.sent.lastModified);
        }
        transfer.headers.reset(list);
        set(handle, CURLOPT_HTTPHEADER, transfer.headers.get());
    }
}

using MultiHandle = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;

// Whether the cache holds a copy of `request` that the server may be asked
// about: a file that may change under its name (no SHA-256 asked for), not
// a part, and a regular file within its limit.
bool askable(const Cache& cache, const FetchRequest& request) {
    if (!request.sha256.empty() || request.resumable) return false;
    struct stat info;
    return ::fstatat(cache.fd(), request.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= request.limit;
}

}  // namespace

// libcurl's multi handle for the life of the source: its connections
// (keep-alive) serve every fetch of one run, not only the transfers of one.
struct Source::Connections {
    MultiHandle multi{nullptr, curl_multi_cleanup};
};

std::vector<Fetched> Source::fetch(const Cache& cache,
                                   const std::vector<FetchRequest>& requests) const {
    std::vector<Fetched> results(requests.size());
    std::vector<std::size_t> todo;
    std::uint64_t totalBytes = 0;
    // A name asked for again (the release of several destinations) is
    // fetched once: two transfers of one name would write one part file.
    std::map<std::string, std::size_t> firstAsked;
    std::vector<std::pair<std::size_t, std::size_t>> repeated;  // (again, first)
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto [first, isNew] = firstAsked.try_emplace(requests[i].name, i);
        if (!isNew) {
            const FetchRequest& earlier = requests[first->second];
            if (earlier.limit != requests[i].limit || earlier.exactSize != requests[i].exactSize ||
                earlier.sha256 != requests[i].sha256) {
                results[i].error = shown(requests[i].name) +
                                   " is asked for twice in one run with other sizes or SHA-256 "
                                   "values; not fetched (a fault of this program: report it)";
            } else {
                repeated.emplace_back(i, first->second);
            }
            continue;
        }
        if (auto cached = alreadyCached(cache, requests[i])) {
            results[i] = std::move(*cached);
            continue;
        }
        todo.push_back(i);
        totalBytes += requests[i].exactSize ? requests[i].limit : 0;
    }
    cli::ProgressLine progress("fetching", todo.size(), totalBytes);
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::size_t done = 0;
    std::uint64_t bytesDone = 0;
    if (!remote_) {
        for (const std::size_t i : todo) {
            results[i] = fetchLocal(directory_.get(), location_, cache, requests[i],
                                    shown(requests[i].sourcePath()));
            bytesDone += results[i].bytes;
            progress.update(++done, bytesDone, seconds());
        }
        for (const auto& [again, first] : repeated) results[again] = results[first];
        return results;
    }
    curlOnce();
    if (!connections_) {
        auto made = std::make_unique<Connections>();
        made->multi.reset(curl_multi_init());
        if (!made->multi) throw Failure("cannot start libcurl");
        // One idle connection kept for each transfer that may run at once.
        curl_multi_setopt(made->multi.get(), CURLMOPT_MAXCONNECTS,
                          static_cast<long>(settings_.parallel));
        connections_ = std::move(made);
    }
    CURLM* const multi = connections_->multi.get();
    const bool https = location_.starts_with("https://");
    std::deque<std::size_t> waiting(todo.begin(), todo.end());
    std::vector<std::unique_ptr<Transfer>> transfers(requests.size());
    std::size_t running = 0;
    std::vector<std::size_t> underWay;  // the transfers under way (at most `parallel`)
    // Starts transfers up to the parallel limit; whether it started any.
    const auto startNext = [&] {
        const std::size_t before = running;
        while (running < settings_.parallel && !waiting.empty()) {
            const std::size_t i = waiting.front();
            waiting.pop_front();
            transfers[i] = std::make_unique<Transfer>(
                cache, requests[i], location_ + "/" + requests[i].sourcePath(), i);
            transfers[i]->sink.open();
            if (askable(cache, requests[i])) {
                transfers[i]->sent = readValidators(cache.fd(), requests[i]);
            }
            prepare(*transfers[i], settings_, https);
            if (curl_multi_add_handle(multi, transfers[i]->handle.get()) != CURLM_OK) {
                throw Failure("libcurl cannot start the transfer of " +
                              shown(requests[i].sourcePath()));
            }
            underWay.push_back(i);
            ++running;
        }
        return running > before;
    };
    const auto failed = [&] {
        return Failure("libcurl failed while fetching from " + quote(location_));
    };
    startNext();
    bool justStarted = true;
    while (running > 0) {
        // A wait only when no transfer was just started: transfers that
        // all ended in the last perform leave nothing to wake the wait, which
        // would then last its whole time before the next ones start.
        if (!justStarted && curl_multi_poll(multi, nullptr, 0, 250, nullptr) != CURLM_OK) {
            throw failed();
        }
        int active = 0;
        if (curl_multi_perform(multi, &active) != CURLM_OK) throw failed();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            const CURLcode code = message->data.result;
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            curl_multi_remove_handle(multi, message->easy_handle);
            --running;
            const std::size_t i = transfer->index;
            if (code != CURLE_OK || status >= 400) {
                auto [why, text] = reasonFor(*transfer, code, settings_);
                transfer->sink.fail(why, std::move(text));
            }
            if (code == CURLE_OK && status == 304) {
                results[i] = transfer->sink.notModified(!transfer->sent.empty());
            } else {
                results[i] = transfer->sink.finish();
                if (results[i].error.empty() && requests[i].sha256.empty() &&
                    !requests[i].resumable && settled(transfer->received, transfer->date)) {
                    writeValidators(cache.fd(), requests[i], transfer->received);
                }
            }
            bytesDone += results[i].bytes;
            ++done;
            transfers[i].reset();
            underWay.erase(std::find(underWay.begin(), underWay.end(), i));
        }
        justStarted = startNext();
        std::uint64_t inFlight = 0;
        for (const std::size_t i : underWay) inFlight += transfers[i]->sink.written();
        progress.update(done, bytesDone + inFlight, seconds());
    }
    for (const auto& [again, first] : repeated) results[again] = results[first];
    return results;
}

}  // namespace installer
