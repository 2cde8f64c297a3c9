// A fleet behind an ordinary HTTP cache: machines, each with its own
// configuration, states, cache and destinations, run the real
// manifest-install update against nginx as a caching reverse proxy in front
// of an origin nginx serving a mirror made with index --by-hash and the
// headers docs/publisher.md gives. What reaches the origin is read from its
// access log: every digest-addressed file once for the whole fleet, and with
// nothing to do at most one request per machine, for the index's envelope,
// answered 304 to the proxy's conditional request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "servers/servers.hpp"
#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::Outcome;

// Machines in the fleet (bench/update-fleet runs 50 of them).
constexpr int machines = 20;
const std::vector<std::string> stems = {"tool", "lib", "data"};

// One line of the origin's log.
struct Served {
    std::string status;
    std::string request;  // "GET PATH HTTP/1.0"
    bool conditional;     // If-None-Match or If-Modified-Since sent
    std::string line;
};

std::vector<Served> parse(const std::string& log) {
    std::vector<Served> served;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find('"');
        const auto close = line.find('"', open + 1);
        const std::string after = line.substr(close + 1);
        served.push_back({line.substr(0, 3), line.substr(open + 1, close - open - 1),
                          after.find(" inm=- ims=-") == std::string::npos, line});
    }
    return served;
}

class Fleet : public ::testing::Test {
protected:
    Fleet() {
        fs::create_directories(site);
        // The example's fixed key (seed 32 bytes of 0x2A), unsealed.
        const fixture::Signer key(0x2A);
        dir.write("release.sec",
                  "manifest-sign secret key\nversion: 1\npublic: " + key.publicKeyText() +
                      "\nkdf: none\nseed: " + fixture::b64url(std::string(32, '\x2a')) + "\n");
        fs::permissions(dir.path() / "release.sec", fs::perms::owner_read | fs::perms::owner_write);
        online = fixture::Signer(0x2B).publicKeyText();
        keyring = dir.write("keyring", key.publicKeyText() + " release key\n" + online +
                                           " scope=TARQ-OS-index.pkg online key\n");
        std::vector<std::string> args = {
            "sign",         "-s",         secret(),    "--volg",      "1",
            "--geldig-tot", "4102444800", "--out-dir", site.string(), "-q"};
        for (std::size_t i = 0; i < stems.size(); ++i) {
            const std::string naam = "TARQ-OS-" + stems[i] + "-1.0.pkg";
            dir.write("site/" + naam,
                      fixture::seededBytes(200000 + 1000 * i, static_cast<unsigned>(i + 1)));
            args.insert(args.end(), {"--package", (site / naam).string()});
        }
        const Outcome signed_ = fixture::runSigner(args);
        EXPECT_EQ(signed_.status, 0) << signed_.err;
        const Outcome indexed = fixture::runSigner(
            {"index", "-s", secret(), "--out-dir", site.string(), "--naam", "TARQ-OS-index.pkg",
             "--geldig-tot", "4102444800", "--by-hash", "-q"});
        EXPECT_EQ(indexed.status, 0) << indexed.err;
    }
    std::string secret() const { return (dir.path() / "release.sec").string(); }

    // Machine `m`'s configuration from `source`: its own cache, states and
    // destinations.
    std::string conf(int m, const std::string& source) const {
        const fs::path home = dir.path() / "machines" / std::to_string(m);
        fs::create_directories(home / "opt");
        fs::create_directories(home / "var");
        std::string text = "source " + source + "\nkeyring " + keyring +
                           "\nindex TARQ-OS-index.pkg\ncache " + (home / "cache").string() + "\n";
        for (const auto& stem : stems) {
            text += "destination " + (home / "opt" / stem).string() +
                    " state=" + (home / "var" / (stem + ".state")).string() + " series=TARQ-OS-" +
                    stem + "-*.pkg\n";
        }
        return dir.write("machines/" + std::to_string(m) + ".conf", text);
    }

    // Every machine runs once, in turn; each reports `status` for every
    // destination.
    void round(const std::string& source, const std::string& status) const {
        for (int m = 0; m < machines; ++m) {
            const Outcome ran =
                fixture::runProgram(MV_INSTALL_BINARY, {"update", "-c", conf(m, source)});
            ASSERT_EQ(ran.status, 0) << "machine " << m << ": " << ran.err;
            std::istringstream lines(ran.out);
            int reported = 0;
            for (std::string line; std::getline(lines, line); ++reported) {
                EXPECT_TRUE(line.starts_with(status + "\t")) << "machine " << m << ": " << line;
            }
            EXPECT_EQ(reported, static_cast<int>(stems.size())) << ran.out;
        }
    }

    fixture::TempDir dir;
    const fs::path site = dir.path() / "site";
    std::string keyring;
    std::string online;  // a key that may sign the index, and has not
};

// From nothing, the origin serves each digest-addressed file (index,
// supplement, envelopes, packages) once for the whole fleet, and the
// index's envelope once in full; after that only the proxy's conditional
// requests for it, answered 304. The keyring holds a second key that may
// sign the index and has not (an online key before its first run), so
// every run asks for that key's envelope too: a 404, which the proxy keeps
// the same second. With nothing to do, the fleet costs the origin at most
// one request per machine for each of these two names, the envelope's
// each a 304 to a conditional request.
TEST_F(Fleet, BehindACachingProxyTheOriginServesEachFileOnce) {
    ASSERT_FALSE(HasFailure());
    const servers::CachingProxy proxy(site, dir.path() / "servers");
    round(proxy.url(), "installed");
    ASSERT_FALSE(HasFailure());
    for (int m = 0; m < machines; ++m) {
        for (std::size_t i = 0; i < stems.size(); ++i) {
            const fs::path installed =
                dir.path() / "machines" / std::to_string(m) / "opt" / stems[i];
            EXPECT_TRUE(fixture::slurp(installed) ==
                        fixture::slurp(site / ("TARQ-OS-" + stems[i] + "-1.0.pkg")))
                << installed;
        }
    }
    const std::string envelope = "GET /TARQ-OS-index.pkg.envelope HTTP/1.0";
    const std::string onlines = "GET /TARQ-OS-index.pkg." + online + ".envelope HTTP/1.0";
    // The origin's lines by request; each digest-addressed file's, the two
    // names of the index's envelopes, and nothing else.
    const auto byRequest = [&](const std::string& log) {
        std::map<std::string, std::vector<Served>> requests;
        for (const auto& entry : fs::directory_iterator(site / "by-hash" / "SHA256")) {
            requests["GET /by-hash/SHA256/" + entry.path().filename().string() + " HTTP/1.0"];
        }
        EXPECT_EQ(requests.size(), 2 * stems.size() + 2)
            << "a package and its envelope each, the index and its supplement";
        requests[envelope];
        requests[onlines];
        for (const auto& served : parse(log)) {
            EXPECT_TRUE(requests.count(served.request)) << served.line;
            requests[served.request].push_back(served);
        }
        return requests;
    };
    const std::string first = proxy.originLog();
    for (const auto& [request, served] : byRequest(first)) {
        SCOPED_TRACE(first);
        if (request == envelope) {
            // The first machine's, in full; then the proxy revalidating.
            ASSERT_GE(served.size(), 1u);
            EXPECT_LE(served.size(), static_cast<std::size_t>(machines));
            for (std::size_t i = 0; i < served.size(); ++i) {
                EXPECT_EQ(served[i].status, i == 0 ? "200" : "304") << served[i].line;
                EXPECT_EQ(served[i].conditional, i > 0) << served[i].line;
            }
        } else if (request == onlines) {
            EXPECT_GE(served.size(), 1u);
            EXPECT_LE(served.size(), static_cast<std::size_t>(machines));
            for (const auto& one : served) EXPECT_EQ(one.status, "404") << one.line;
        } else {
            ASSERT_EQ(served.size(), 1u) << request;
            EXPECT_EQ(served[0].status, "200") << served[0].line;
            EXPECT_FALSE(served[0].conditional) << served[0].line;
        }
    }

    // The proxy keeps the index's envelopes one second, counted in whole
    // seconds (stale once the clock's second is past the one after the
    // answer's): past two, the idle round's first machine makes it ask the
    // origin again.
    ::usleep(2100000);
    round(proxy.url(), "current");
    ASSERT_FALSE(HasFailure());
    const std::string idle = proxy.originLog().substr(first.size());
    for (const auto& [request, served] : byRequest(idle)) {
        SCOPED_TRACE(idle);
        if (request == envelope) {
            EXPECT_GE(served.size(), 1u);
            EXPECT_LE(served.size(), static_cast<std::size_t>(machines));
            for (const auto& one : served) {
                EXPECT_EQ(one.status, "304") << one.line;
                EXPECT_TRUE(one.conditional) << one.line;
            }
        } else if (request == onlines) {
            EXPECT_LE(served.size(), static_cast<std::size_t>(machines));
            for (const auto& one : served) EXPECT_EQ(one.status, "404") << one.line;
        } else {
            EXPECT_EQ(served.size(), 0u) << request;
        }
    }
}

}  // namespace
