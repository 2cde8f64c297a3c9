// Fetching what `update` needs from its source, bounded by what is signed.
//
// A source is a local directory or an http:// or https:// URL, of the
// layout `manifest-sign sign --out-dir` and `manifest-sign index` write:
// every package NAME, its envelope NAME.envelope, the index and its envelope
// side by side, and where the index offers it, every file the index names
// under its SHA-256 too (by-hash/SHA256/HEX, cli/release_index.hpp). HTTP goes through libcurl
// only, with TLS verification always on (an administrator's CA file may replace the system's CAs),
// redirects followed only to http(s) and never from https down to http, and proxies as libcurl
// takes them from the environment (http_proxy, https_proxy, no_proxy).
//
// Every file lands in the cache directory, written as it arrives, hashed
// while it is written, and never larger than its bound: the exact size the
// signed index or envelope gives, or a documented limit. A transfer that
// passes its bound is abandoned at once; one slower than the minimum rate
// over its window, or longer than its time-out, is abandoned too. A package
// whose download stopped part-way is resumed by the next run (an HTTP
// range), and taken from the start again when the server ignores the range.
// Several downloads run at once. Nothing here trusts what it fetched: the
// caller admits envelopes, and a package is handed back only once its
// SHA-256 and size are the ones asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "core/file.hpp"

namespace installer {

// How transfers are bounded in time and how many run at once (the
// configuration's minimum-rate, minimum-rate-seconds, timeout, parallel,
// ca-file).
struct FetchSettings {
    // Abandoned when fewer than `minimumRate` bytes a second arrive over
    // `minimumRateWindow`: a mirror that drips stalls nothing for long.
    std::uint64_t minimumRate = 1024;
    std::chrono::seconds minimumRateWindow{30};
    // The longest one transfer may take, connection included.
    std::chrono::seconds timeout{3600};
    // How long a connection may take to open.
    std::chrono::seconds connectTimeout{30};
    unsigned parallel = 4;
    // The only CAs trusted for https, in place of the system's (libcurl's
    // CAINFO, its CAPATH cleared); empty: the system's CAs.
    std::string caFile;
    // The configuration file that names the source and these settings:
    // advice names it ("check source in '/etc/manifest-install/update.conf'").
    std::string setIn = "the configuration";
};

inline constexpr unsigned maxParallel = 16;

// An index whose envelope gives no grootte is fetched up to this many bytes:
// an index line takes at most 157 bytes, so this holds some 400,000
// packages, and a mirror cannot make the index fill the disk.
inline constexpr std::uint64_t maxIndexBytesWithoutGrootte = 64ull << 20;

// One file to fetch into the cache.
struct FetchRequest {
    std::string name;     // its name in the source, and in the cache
    std::uint64_t limit;  // the most bytes it may have
    bool exactSize;       // whether it must have exactly `limit` bytes
    std::string sha256;   // what it must hash to; empty when not known
    bool resumable;       // a package: a part left by a stopped run is resumed
    // Where it is in the source, when not under `name`: its digest-addressed
    // name (by-hash/SHA256/HEX, cli/release_index.hpp).
    std::string path = {};
    const std::string& sourcePath() const { return path.empty() ? name : path; }
};

struct Fetched {
    std::string path;    // in the cache, complete; empty when it failed
    std::string sha256;  // of what is at `path`
    std::uint64_t bytes = 0;
    std::string error;     // why it failed, naming the file and what to do
    cli::Reason reason;    // and what kind of failure that is
    bool missing = false;  // the source has no such file (HTTP 404 or 410, or no such file)
};

// The cache directory: its owner and mode checked like a state's lock, held
// by an flock for the life of this object so that two runs never write the
// same files, and created (mode 0700) when missing under an existing parent.
class Cache {
public:
    Cache(const std::string& path, std::chrono::seconds lockWait);
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Removes every file this program made in the cache ('TARQ-OS-' names)
    // that is not in `keep`, nor the part of one in `keep`.
    void removeAllBut(const std::vector<std::string>& keep) const;

private:
    std::string path_;
    mv::Descriptor fd_;
};

class Source {
public:
    // An absolute directory path, or an http:// or https:// URL.
    Source(const std::string& location, FetchSettings settings);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& location() const { return location_; }
    // Where `name` is, as messages show it.
    std::string shown(const std::string& name) const;

    // Fetches each request into `cache`, several at once, with a progress
    // line on a terminal ("fetching"); results in the order of `requests`.
    // A request the cache already holds whole (its sha256, and its size, or
    // within its limit when the size is not known) is not fetched again; a name asked for more than
    // once is fetched once, and each of its requests gets the same result.
    std::vector<Fetched> fetch(const Cache& cache, const std::vector<FetchRequest>& requests) const;

    // Whether the source is a URL (not a directory).
    bool remote() const { return remote_; }

private:
    struct Connections;

    std::string location_;
    FetchSettings settings_;
    bool remote_;
    mv::Descriptor directory_;  // a local source, opened once
    // libcurl's connections, kept open from one fetch to the next.
    mutable std::unique_ptr<Connections> connections_;
};

// Whether `location` is a source this program can fetch from; the reason
// when it is not.
std::string sourceProblem(const std::string& location);

// Why the service's unit may keep `path` from this run (under /tmp or
// /var/tmp, PrivateTmp; under /home, /root or /run/user, ProtectHome), as a
// hint to add to a message ("; run as manifest-install-update.service,
// ..."); empty for any other path.
std::string hiddenByTheUnit(const std::string& path);

}  // namespace installer
