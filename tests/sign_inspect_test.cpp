// manifest-sign inspect: says why, and agrees with the verifier.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

using fixture::Outcome;
using fixture::runSigner;
using fixture::runVerifier;
// inspect agrees with manifest-verify on every envelope, and says why.
TEST(Inspect, SaysWhyAndAgreesWithTheVerifier) {
    const fixture::TempDir dir;
    const auto& signer = fixture::testSigner();
    const std::string key = signer.publicKeyText();
    const std::string manifest = fixture::manifestJson();
    // Dropping the last character, the closing brace, leaves the object open, so a case can append
    // `,"notes":...}` and get a manifest with the same fields plus extra keys.
    const std::string open = manifest.substr(0, manifest.size() - 1);
    fixture::ManifestFields lasting;
    // 4102444800 is 2100-01-01T00:00:00Z, well ahead of the clock; the default 1767225600 has
    // passed, so the first case must come out expired.
    lasting.geldig_tot = 4102444800;
    const struct {
        std::string what, envelope, expected;
    } cases[] = {
        {"valid, with other keys", signer.envelope(open + R"(,"notes":"a\u001bb","n":[1]})"),
         "verdict: expired\n" + fixture::summaryFor() +
             "expiry: expired: geldig_tot 1767225600 (2026-01-01T00:00:00Z) has passed; consumers "
             "refuse this manifest\n"
             "other: 'notes' = '\"a\\\\u001bb\"'\nother: 'n' = '[1]'\n"},
        {"valid and lasting", signer.envelope(fixture::manifestJson(lasting)),
         "verdict: valid\n" + fixture::summaryFor(lasting) +
             "expiry: valid until 4102444800 (2100-01-01T00:00:00Z)\n"},
        {"forged", fixture::Signer(8).envelope(manifest),
         "verdict: refused\nstage: signature\nreason: bad signature\n"},
        {"naam", signer.envelope(R"({"soort":"pkg-manifest","naam":"TARQ-OS-a_b.pkg"})"),
         "verdict: refused\nstage: naam\nreason: naam breaks its rule\nvalue: "
         "'\"TARQ-OS-a_b.pkg\"'\nrule: between TARQ-OS- and .pkg it may hold only 0-9 A-Z a-z . "
         "+ -, not '_'\n"},
        {"missing volg",
         signer.envelope(R"({"soort":"pkg-manifest","naam":"TARQ-OS-a.pkg","sha256":")" +
                         fixture::ManifestFields().sha256 + R"("})"),
         "verdict: refused\nstage: volg\nreason: volg is not an integer from 1 to 2^63-1\nvalue: "
         "missing\n"},
        {"two full stops", signer.envelope(manifest) + ".x",
         "verdict: refused\nstage: format\nreason: envelope is not two segments joined by one "
         "full stop\n"},
    };
    for (const auto& c : cases) {
        // The same file is overwritten for each case; both programs read it before the next one
        // replaces it.
        const std::string path = dir.write("envelope", c.envelope);
        const Outcome inspected = runSigner({"inspect", key, path});
        const Outcome verified = runVerifier({key, path});
        EXPECT_EQ(inspected.out, c.expected) << c.what;
        // The verifier judges no clock; inspect's status adds the consumer's
        // judgement of geldig_tot.
        const bool expired = c.expected.starts_with("verdict: expired\n");
        EXPECT_EQ(inspected.status, expired ? 1 : verified.status) << c.what;
        // A refusal is a result here, printed on stdout, so stderr stays empty even when the
        // status is not 0.
        EXPECT_EQ(inspected.err, "") << c.what;
    }
    // A missing envelope argument gives 2, apart from the 1 of an expired manifest.
    EXPECT_EQ(runSigner({"inspect", key}).status, 2);
}

// A FIFO or a file of the kernel's as the envelope is refused by name at
// once, as a consumer refuses it, instead of holding the run.
TEST(Inspect, NeverWaitsOnAnEnvelopeThatIsNoFile) {
    const fixture::TempDir dir;
    const std::string fifo = (dir.path() / "X.envelope").string();
    // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would wait
    // forever. Mode 0600 lets the owner read it, so permissions are not what refuses it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fixture::RunOptions quick;
    // Bounds each run.
    quick.timeout = std::chrono::seconds(5);
    const std::string key = fixture::testSigner().publicKeyText();
    // For the FIFO the message must say what it is; for /proc/kmsg, naming the path is enough.
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {fifo, "is a FIFO"}, {"/proc/kmsg", "/proc/kmsg"}}) {
        const Outcome inspected = runSigner({"inspect", key, path}, quick);
        EXPECT_EQ(inspected.status, 1) << path << ": " << inspected.err;
        // No verdict is printed; the reason goes to stderr instead.
        EXPECT_EQ(inspected.out, "") << path;
        EXPECT_NE(inspected.err.find(reason), std::string::npos) << inspected.err;
    }
}

}  // namespace
