// The fetch layer of manifest-install update against real servers on
// 127.0.0.1: Debian's nginx (HTTP, and HTTPS with a CA made for the test)
// for the paths that should work, and a server of our own that misbehaves
// (tests/servers/serve.py) for the ones that must fail, each within seconds.
// Digests come from libsodium (fixture::sha256Hex), not from the OpenSSL
// code under test.
#include "update/fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/failure.hpp"
#include "servers/servers.hpp"
#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using installer::Cache;
using installer::Fetched;
using installer::FetchRequest;
using installer::FetchSettings;
using installer::Source;

class Fetch : public ::testing::Test {
protected:
    Fetch() {
        fs::create_directories(root);
        settings.minimumRateWindow = std::chrono::seconds(2);
        settings.timeout = std::chrono::seconds(20);
    }

    // A file of the source, and the request for exactly it (a package).
    FetchRequest put(const std::string& name, const std::string& content) {
        std::ofstream(root / name, std::ios::binary) << content;
        return {name, content.size(), true, fixture::sha256Hex(content), true};
    }
    std::vector<Fetched> fetch(const std::string& location,
                               const std::vector<FetchRequest>& requests) {
        if (!cache) cache = std::make_unique<Cache>(cachePath.string(), std::chrono::seconds(0));
        return Source(location, settings).fetch(*cache, requests);
    }
    Fetched fetchOne(const std::string& location, const FetchRequest& request) {
        return fetch(location, {request})[0];
    }
    // What the cache holds, by name.
    std::vector<std::string> cached() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cachePath)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static void expectFetched(const Fetched& fetched, const std::string& content) {
        EXPECT_EQ(fetched.error, "");
        EXPECT_EQ(fetched.sha256, fixture::sha256Hex(content));
        EXPECT_EQ(fetched.bytes, content.size());
        if (!fetched.path.empty()) {
            EXPECT_EQ(fixture::slurp(fetched.path), content);
        }
    }

    const fixture::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path cachePath = dir.path() / "cache";
    FetchSettings settings;
    std::unique_ptr<Cache> cache;
};

std::string packageOf(std::size_t size, unsigned seed) {
    return fixture::seededBytes(size, seed);
}

// The next transfer starts as soon as one ends: 40 small files one at a
// time take a moment, not a wait per file (the loop once waited its whole
// poll time, 250 ms, after every transfer that ended: 10 s here).
TEST_F(Fetch, StartsTheNextTransferAsSoonAsOneEnds) {
    std::vector<FetchRequest> requests;
    for (int i = 0; i < 40; ++i) {
        requests.push_back(put("TARQ-OS-s" + std::to_string(i) + ".pkg", packageOf(100, 7)));
    }
    const servers::Nginx nginx(root, dir.path() / "nginx");
    settings.parallel = 1;
    const auto start = std::chrono::steady_clock::now();
    const auto fetched = fetch(nginx.url(), requests);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    for (const auto& one : fetched) EXPECT_EQ(one.error, "");
}

// The same files from a directory and from nginx, several at once: empty,
// small, larger than a read buffer; each whole, verified, named as asked.
TEST_F(Fetch, TakesEveryFileWholeFromADirectoryAndFromNginx) {
    const std::vector<std::string> contents = {"", "a", packageOf(1536 * 1024 + 7, 1),
                                               packageOf(70000, 2), packageOf(3 << 20, 3)};
    std::vector<FetchRequest> requests;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        requests.push_back(put("TARQ-OS-p" + std::to_string(i) + ".pkg", contents[i]));
    }
    const servers::Nginx nginx(root, dir.path() / "nginx");
    settings.parallel = 3;
    for (const auto& location : {root.string(), nginx.url()}) {
        SCOPED_TRACE(location);
        fs::remove_all(cachePath);
        cache.reset();
        const auto fetched = fetch(location, requests);
        ASSERT_EQ(fetched.size(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            expectFetched(fetched[i], contents[i]);
            EXPECT_EQ(fetched[i].path, (cachePath / requests[i].name).string());
        }
    }
    // What the cache holds whole is hashed again and not fetched again.
    const auto before = nginx.accessLog();
    expectFetched(fetchOne(nginx.url(), requests[2]), contents[2]);
    EXPECT_EQ(nginx.accessLog(), before);
}

// A limit is a limit: at it the file is taken, one byte past it refused,
// from every kind of source; a file shorter than its exact size is cut
// short.
TEST_F(Fetch, TakesAFileAtItsLimitAndRefusesOneBytePast) {
    put("TARQ-OS-at.pkg.envelope", std::string(4095, 'e'));
    // Changed an hour ago: nginx's validators of it are kept (fetch.cpp, settled).
    fs::last_write_time(root / "TARQ-OS-at.pkg.envelope",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    put("TARQ-OS-past.pkg.envelope", std::string(4096, 'e'));
    put("TARQ-OS-short.pkg", std::string(99, 's'));
    const servers::Nginx nginx(root, dir.path() / "nginx");
    for (const auto& location : {root.string(), nginx.url()}) {
        SCOPED_TRACE(location);
        fs::remove_all(cachePath);
        cache.reset();
        expectFetched(fetchOne(location, {"TARQ-OS-at.pkg.envelope", 4095, false, "", false}),
                      std::string(4095, 'e'));
        const Fetched past =
            fetchOne(location, {"TARQ-OS-past.pkg.envelope", 4095, false, "", false});
        EXPECT_NE(past.error.find(" than the 4095 bytes "), std::string::npos) << past.error;
        EXPECT_EQ(past.path, "");
        const Fetched cut = fetchOne(location, {"TARQ-OS-short.pkg", 100, true, "", true});
        EXPECT_NE(cut.error.find("ended after 99 of its 100 bytes"), std::string::npos)
            << cut.error;
        EXPECT_EQ(cut.path, "");
    }
    // Beside the envelope from nginx, what nginx said of it (ETag,
    // Last-Modified), for the next run to ask whether it changed.
    EXPECT_EQ(cached(), (std::vector<std::string>{"TARQ-OS-at.pkg.envelope",
                                                  "TARQ-OS-at.pkg.envelope.validators",
                                                  "TARQ-OS-short.pkg.part"}));
    EXPECT_TRUE(
        fixture::slurp(cachePath / "TARQ-OS-at.pkg.envelope.validators").starts_with("etag \""));
}

// TLS is verified always: the test CA must be given, and an https source is
// never led down to http or to a file.
TEST_F(Fetch, HttpsTrustsOnlyItsCaAndNeverGoesDown) {
    const std::string content = packageOf(5000, 4);
    const FetchRequest request = put("TARQ-OS-t.pkg", content);
    servers::makeCertificates(dir.path() / "ca");
    const servers::Nginx nginx(root, dir.path() / "nginx", dir.path() / "ca");
    const Fetched untrusted = fetchOne(nginx.url(), request);
    EXPECT_NE(untrusted.error.find("the server's certificate is not trusted"), std::string::npos)
        << untrusted.error;
    settings.caFile = (dir.path() / "ca" / "ca.pem").string();
    expectFetched(fetchOne(nginx.url(), request), content);
    fs::remove(cachePath / request.name);
    const std::string down =
        "http://127.0.0.1:" + std::to_string(nginx.plainPort()) + "/TARQ-OS-t.pkg";
    const Fetched toHttp = fetchOne(nginx.url() + "/to-http", request);
    EXPECT_NE(toHttp.error.find("redirects to '" + down + "', which is not followed"),
              std::string::npos)
        << toHttp.error;
    const Fetched toFile = fetchOne(nginx.url() + "/to-file", request);
    EXPECT_NE(toFile.error.find("redirects to 'file:///etc/passwd', which is not followed"),
              std::string::npos)
        << toFile.error;
    // From an http source up to https is followed.
    const servers::Misbehaving up(
        root, R"({"TARQ-OS-t.pkg": {"redirect": ")" + nginx.url() + R"(/TARQ-OS-t.pkg"}})");
    expectFetched(fetchOne(up.url(), request), content);
}

// The certificate must name the host the source names: one that the
// configured CA signed for another host is refused (127.0.0.1 is asked
// for, mirror.example.org is named).
TEST_F(Fetch, HttpsRefusesACertificateOfItsCaForAnotherHost) {
    const FetchRequest request = put("TARQ-OS-t.pkg", packageOf(100, 4));
    servers::makeCertificates(dir.path() / "ca", "mirror.example.org");
    const servers::Nginx nginx(root, dir.path() / "nginx", dir.path() / "ca");
    settings.caFile = (dir.path() / "ca" / "ca.pem").string();
    const Fetched refused = fetchOne(nginx.url(), request);
    std::string expected = nginx.url();
    expected += "/TARQ-OS-t.pkg': the server's certificate is not trusted for this host (";
    EXPECT_NE(refused.error.find(expected), std::string::npos) << refused.error;
    EXPECT_EQ(refused.path, "");
    EXPECT_FALSE(fs::exists(cachePath / request.name));
}

// A part left by a stopped run is resumed with a range; a server that
// ignores the range sends the whole file, which replaces the part; one that
// answers from another offset is refused and the part thrown away.
TEST_F(Fetch, ResumesAPartAndCopesWithAServerThatIgnoresTheRange) {
    const std::string content = packageOf(200000, 5);
    const FetchRequest request = put("TARQ-OS-r.pkg", content);
    const std::string part = request.name + "." + request.sha256 + ".part";
    const auto leavePart = [&] {
        cache.reset();
        fs::create_directories(cachePath);
        fs::permissions(cachePath, fs::perms::owner_all);
        std::ofstream(cachePath / part, std::ios::binary) << content.substr(0, 70000);
        fs::remove(cachePath / request.name);
    };
    {
        leavePart();
        const servers::Nginx nginx(root, dir.path() / "nginx");
        expectFetched(fetchOne(nginx.url(), request), content);
        const std::string resumed = "/TARQ-OS-r.pkg 206 bytes=70000-";
        EXPECT_NE(nginx.accessLogWith(resumed).find(resumed), std::string::npos)
            << nginx.accessLog();
        EXPECT_FALSE(fs::exists(cachePath / part));
    }
    {
        leavePart();
        const servers::Misbehaving server(root, R"({"TARQ-OS-r.pkg": {"ignore_range": true}})");
        expectFetched(fetchOne(server.url(), request), content);
        EXPECT_EQ(fixture::slurp(dir.path() / "requests.log"), "TARQ-OS-r.pkg bytes=70000-\n");
    }
    {
        leavePart();
        const servers::Misbehaving server(root, R"({"TARQ-OS-r.pkg": {"bad_range": true}})");
        const Fetched refused = fetchOne(server.url(), request);
        EXPECT_NE(refused.error.find("was asked for its bytes from 70000 on and answered with "
                                     "Content-Range 'bytes 69999-199999/200000'"),
                  std::string::npos)
            << refused.error;
        EXPECT_FALSE(fs::exists(cachePath / part));
    }
}

// Each way a server can misbehave ends the transfer within seconds, with a
// reason that says what happened; a part is kept only when what arrived is
// still the start of the file, and the next run finishes it. One test per
// way, so that the waits run side by side.
struct Misbehaviour {
    const char* name;
    std::string rule;
    std::string reason;
    bool partKept;
    std::chrono::seconds timeout = std::chrono::seconds(20);
    std::uint64_t minimumRate = 2000;
};

// How a case is named in test names.
void PrintTo(const Misbehaviour& misbehaviour, std::ostream* out) {
    *out << misbehaviour.name;
}

class Misbehaving : public Fetch, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, IsAbandonedWithinSeconds) {
    const Misbehaviour& c = GetParam();
    const std::string content = packageOf(64 * 1024, 6);
    const FetchRequest request = put("TARQ-OS-m.pkg", content);
    const std::string part = request.name + "." + request.sha256 + ".part";
    settings.minimumRateWindow = std::chrono::seconds(1);
    settings.timeout = c.timeout;
    settings.minimumRate = c.minimumRate;
    {
        const servers::Misbehaving server(root,
                                          std::string(R"({"TARQ-OS-m.pkg": )") + c.rule + "}");
        const auto start = std::chrono::steady_clock::now();
        const Fetched fetched = fetchOne(server.url(), request);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_NE(fetched.error.find(c.reason), std::string::npos) << fetched.error;
        EXPECT_EQ(fetched.path, "");
        EXPECT_FALSE(fs::exists(cachePath / request.name));
        EXPECT_EQ(fs::exists(cachePath / part), c.partKept);
        if (!c.partKept) return;
        EXPECT_LE(fs::file_size(cachePath / part), content.size());
    }
    // The part is finished by the next run, from where it ends.
    const auto kept = fs::file_size(cachePath / part);
    settings.timeout = std::chrono::seconds(20);
    const servers::Nginx nginx(root, dir.path() / "nginx");
    expectFetched(fetchOne(nginx.url(), request), content);
    const std::string resumed = " 206 bytes=" + std::to_string(kept) + "-";
    EXPECT_NE(nginx.accessLogWith(resumed).find(resumed), std::string::npos) << nginx.accessLog();
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, Misbehaving,
    ::testing::Values(
        Misbehaviour{"EndlessBody", R"({"endless": true})",
                     "is larger than the 65536 bytes the signed", false},
        Misbehaviour{"LargerBodyAnnounced", R"({"extra": 1})",
                     "announces more than the 65536 bytes it may have", false},
        Misbehaviour{"LargerBodyChunked", R"({"extra": 1, "chunked": true})",
                     "is larger than the 65536 bytes the signed", false},
        Misbehaviour{"SlowDrip", R"({"drip": 0.3})",
                     "came slower than 2000 bytes a second for 1 seconds", true},
        Misbehaviour{"TransferTooLong", R"({"rate": 16384})",
                     "took longer than 2 seconds (timeout)", true, std::chrono::seconds(2), 1},
        Misbehaviour{"TruncatedBody", R"({"truncate": 1000})",
                     "ended after 1000 of its 65536 bytes", true},
        Misbehaviour{"NotFound", R"({"status": 404})",
                     "is not on the source (HTTP 404): the mirror is incomplete", false},
        Misbehaviour{"ServerError", R"({"status": 500})",
                     "failed on the server (HTTP 500): try again later", false},
        Misbehaviour{"RedirectToFile", R"({"redirect": "file:///etc/passwd"})",
                     "redirects to 'file:///etc/passwd', which is not followed", false},
        Misbehaviour{"OtherBytes", R"({"other_bytes": true})",
                     "the source serves other bytes than the publisher signed", false}),
    [](const ::testing::TestParamInfo<Misbehaviour>& given) { return given.param.name; });

// A directory source: a file missing is named as the mirror's fault; a link
// that leads out of the directory is not followed.
TEST_F(Fetch, ADirectorySourceIsReadAsAMirror) {
    const Fetched missing = fetchOne(root.string(), {"TARQ-OS-no.pkg", 10, true, "", true});
    EXPECT_NE(missing.error.find("is not in the source directory: the mirror is incomplete"),
              std::string::npos)
        << missing.error;
    fs::create_symlink("/etc/passwd", root / "TARQ-OS-out.pkg");
    const Fetched outside = fetchOne(root.string(), {"TARQ-OS-out.pkg", 1 << 20, false, "", false});
    EXPECT_NE(outside.error.find("does not stay inside"), std::string::npos) << outside.error;
}

// The cache is checked like a state's lock: private, of this user or root,
// not a link; and held by one run at a time.
TEST_F(Fetch, TheCacheIsPrivateAndHeldByOneRun) {
    const auto refusal = [&](const fs::path& path) {
        try {
            Cache checked(path.string(), std::chrono::seconds(0));
        } catch (const cli::Failure& failure) {
            return std::string(failure.what());
        }
        return std::string();
    };
    fs::create_directories(dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms(0750));
    EXPECT_NE(refusal(dir.path() / "open")
                  .find("has mode 0750: other users can reach what it "
                        "holds; make it private with: chmod 700"),
              std::string::npos);
    fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
    EXPECT_NE(refusal(dir.path() / "link").find("not a symbolic link"), std::string::npos);
    EXPECT_NE(refusal(dir.path() / "no" / "cache").find("cannot make the cache directory"),
              std::string::npos);
    if (::geteuid() == 0) {
        fs::create_directories(dir.path() / "theirs");
        fs::permissions(dir.path() / "theirs", fs::perms::owner_all);
        ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 4242, 4242), 0);
        EXPECT_NE(refusal(dir.path() / "theirs").find("belongs to user 4242"), std::string::npos);
    }
    const Cache held(cachePath.string(), std::chrono::seconds(0));
    EXPECT_EQ(fs::status(cachePath).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_NE(refusal(cachePath).find("is still held after 0 seconds"), std::string::npos);
}

// A part longer than the file the server has now (HTTP 416 to its range)
// is removed, so the next run fetches the file whole instead of failing
// the same way for ever.
TEST_F(Fetch, APartTheServerCannotContinueIsRemoved) {
    put("TARQ-OS-s.pkg", std::string(500, 's'));
    const FetchRequest request{"TARQ-OS-s.pkg", 1000, true, std::string(64, 'a'), true};
    const std::string part = request.name + "." + request.sha256 + ".part";
    fs::create_directories(cachePath);
    fs::permissions(cachePath, fs::perms::owner_all);
    std::ofstream(cachePath / part) << std::string(700, 's');
    const servers::Nginx nginx(root, dir.path() / "nginx");
    const Fetched refused = fetchOne(nginx.url(), request);
    EXPECT_NE(refused.error.find("was asked for its bytes from 700 on and has fewer (HTTP 416)"),
              std::string::npos)
        << refused.error;
    EXPECT_FALSE(fs::exists(cachePath / part));
}

// What the cache keeps after a run: the files it names and their parts;
// other files of this program go, anything else stays.
TEST_F(Fetch, TheCacheKeepsWhatTheRunNeedsAndNothingElseOfItsOwn) {
    const Cache held(cachePath.string(), std::chrono::seconds(0));
    const std::string sha(64, 'a');
    for (const std::string& name : std::vector<std::string>{
             "TARQ-OS-a.pkg", "TARQ-OS-a.pkg." + sha + ".part", "TARQ-OS-a.pkg.envelope",
             "TARQ-OS-b.pkg", "TARQ-OS-b.pkg." + sha + ".part", "TARQ-OS-b.pkg.envelope",
             "TARQ-OS-a.pkg.b.pkg", "notes.txt"}) {
        std::ofstream(cachePath / name) << "x";
    }
    fs::create_directory(cachePath / "TARQ-OS-dir.pkg");
    held.removeAllBut({"TARQ-OS-a.pkg", "TARQ-OS-a.pkg.envelope"});
    // A name that begins with a kept one and a dot is taken for its part
    // and kept: the rule errs on keeping.
    EXPECT_EQ(cached(), (std::vector<std::string>{"TARQ-OS-a.pkg", "TARQ-OS-a.pkg." + sha + ".part",
                                                  "TARQ-OS-a.pkg.b.pkg", "TARQ-OS-a.pkg.envelope",
                                                  "TARQ-OS-dir.pkg", "notes.txt"}));
}

TEST(SourceProblem, TakesOnlyADirectoryOrAnHttpUrl) {
    const struct {
        const char* location;
        const char* problem;  // empty: taken
    } cases[] = {
        {"/srv/mirror", ""},
        {"http://127.0.0.1:8080/tool", ""},
        {"https://mirror.example.org/tool/", ""},
        {"srv/mirror", "is neither an absolute directory path nor an http:// or https:// URL"},
        {"file:///srv/mirror", "is neither an absolute directory path nor an http://"},
        {"ftp://mirror.example.org/", "is neither an absolute directory path nor an http://"},
        {"https://user:secret@mirror.example.org/", "holds a user, a password, a query"},
        {"https://mirror.example.org/?list", "holds a user, a password, a query"},
        {"https://mirror.example.org/#top", "holds a user, a password, a query"},
        {"https://", "is not a URL libcurl can read"},
        {"https://[::1]:/tool", "gives no port after its ':'"},
        {"https://[::1]/tool", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const std::string problem = installer::sourceProblem(c.location);
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

}  // namespace
