// libmanifest-verify's C interface, linked as a program would link the
// shared library: every refusal names its stage, the summary is filled only
// on success, and many threads may verify at once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "manifest-verify.h"
#include "support/fixture.hpp"

namespace {

using namespace std::string_literals;

// Passes the envelope as pointer and length, so a NUL inside it would still reach the library,
// while the key goes as a C string and ends at its first NUL.
int verify(const std::string& key, const std::string& envelope, mv_summary* out) {
    return mv_verify(key.c_str(), reinterpret_cast<const unsigned char*>(envelope.data()),
                     envelope.size(), out);
}

TEST(CApi, FillsTheSummaryOfAValidEnvelope) {
    const auto& signer = fixture::testSigner();
    mv_summary summary;
    // ASSERT rather than EXPECT: on failure the summary is still uninitialised, and the string
    // comparisons below must not read it.
    ASSERT_EQ(verify(signer.publicKeyText(), signer.envelope(fixture::manifestJson()), &summary),
              MV_OK);
    // The default fields are what manifestJson() is expected to write when it gets no argument.
    const fixture::ManifestFields fields;
    EXPECT_STREQ(summary.naam, fields.naam.c_str());
    EXPECT_STREQ(summary.sha256, fields.sha256.c_str());
    EXPECT_EQ(summary.volg, fields.volg);
    EXPECT_EQ(summary.geldig_tot, fields.geldig_tot);
    EXPECT_STREQ(mv_reason(MV_OK), "valid");
}

TEST(CApi, NamesTheFirstStageThatRefusedAndLeavesTheSummaryAlone) {
    const auto& signer = fixture::testSigner();
    const std::string key = signer.publicKeyText();
    const std::string good = signer.envelope(fixture::manifestJson());
    fixture::ManifestFields badVolg;
    // Right at the lower bound: 0 is refused, while a manifest with volg 1 is accepted.
    badVolg.volg = 0;
    // The rows follow the order of the stages, and each input passes the stages before the one it
    // names. The manifest rows are therefore really signed with the matching key, so that only
    // their JSON can be the cause of the refusal.
    const struct {
        std::string key, envelope;
        int code;
    } cases[] = {
        {"not-a-key", good, MV_ERR_KEY},
        {key, "", MV_ERR_SIZE},
        {key, std::string(4096, 'A'), MV_ERR_SIZE},
        {key, "\xFF", MV_ERR_ENCODING},
        {key, good + ".AAAA", MV_ERR_FORMAT},
        {key, "A!." + good.substr(good.find('.') + 1), MV_ERR_BASE64},
        {fixture::Signer(8).publicKeyText(), good, MV_ERR_SIGNATURE},
        {key, signer.envelope("[]"), MV_ERR_JSON},
        {key, signer.envelope(R"({"soort":"x"})"), MV_ERR_SOORT},
        {key, signer.envelope(R"({"soort":"pkg-manifest","naam":"x"})"), MV_ERR_NAAM},
        {key, signer.envelope(R"({"soort":"pkg-manifest","naam":"TARQ-OS-a.pkg"})"), MV_ERR_SHA256},
        {key, signer.envelope(fixture::manifestJson(badVolg)), MV_ERR_VOLG},
        {key,
         signer.envelope(R"({"soort":"pkg-manifest","naam":"TARQ-OS-a.pkg","sha256":")" +
                         fixture::ManifestFields().sha256 + R"(","volg":1})"),
         MV_ERR_GELDIG_TOT},
    };
    for (const auto& c : cases) {
        mv_summary summary;
        // Fills the whole struct, padding included, with one known byte, so the loop below can
        // show that a refused call wrote nothing into it.
        std::memset(&summary, 0x5A, sizeof summary);
        EXPECT_EQ(verify(c.key, c.envelope, &summary), c.code) << mv_reason(c.code);
        for (std::size_t i = 0; i < sizeof summary; ++i) {
            // Stops the test at the first changed byte, which avoids one failure message for each
            // byte of the struct.
            ASSERT_EQ(reinterpret_cast<unsigned char*>(&summary)[i], 0x5A) << "out was touched";
        }
        // Each code in the table needs a text of its own kind; "unknown result" is what a number
        // without a meaning gets, such as 999 below.
        EXPECT_STRNE(mv_reason(c.code), "unknown result");
    }
    mv_summary summary;
    // The key is valid here, so the refusal can come only from the file that does not open.
    EXPECT_EQ(mv_verify_file(key.c_str(), "/nonexistent/envelope", &summary), MV_ERR_READ);
    EXPECT_EQ(mv_verify_file(nullptr, "x", &summary), MV_ERR_ARGUMENT);
    // A null envelope with a non-zero length is a mistake in the call, so it gets the argument
    // code and not that of a stage.
    EXPECT_EQ(mv_verify(key.c_str(), nullptr, 1, &summary), MV_ERR_ARGUMENT);
    EXPECT_EQ(mv_verify(key.c_str(), nullptr, 0, nullptr), MV_ERR_ARGUMENT);
    EXPECT_STREQ(mv_reason(999), "unknown result");
}

// The key text is bounded before anything measures or copies it: a text
// one character longer than the longest valid form is refused even when it
// runs on into memory that cannot be read, where measuring it to its NUL
// would crash. The longest valid form itself, padded, still verifies.
TEST(CApi, LooksNoFurtherIntoTheKeyTextThanItsLongestForm) {
    const auto& signer = fixture::testSigner();
    const std::string padded = signer.publicKeyText() + "=";
    // 32 bytes take 43 characters, and one pad makes 44. The lengths below are derived from this
    // size, so the test stops here if it differs.
    ASSERT_EQ(padded.size(), 44u);
    const std::string good = signer.envelope(fixture::manifestJson());
    mv_summary summary;
    EXPECT_EQ(verify(padded, good, &summary), MV_OK);
    EXPECT_EQ(verify(padded + "A", good, &summary), MV_ERR_KEY);
    EXPECT_EQ(verify(std::string(1 << 20, 'A'), good, &summary), MV_ERR_KEY);

    // 45 characters, no NUL, then a page that faults when touched.
    const long page = ::sysconf(_SC_PAGESIZE);
    // One mapping of two pages guarantees that they are neighbours, which two separate mappings
    // would not. The first page holds the text and the second becomes the unreadable one.
    auto* pages = static_cast<char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
    // Puts the 45 characters at the very end of the first page. With pages of 4096 bytes the text
    // fills offsets 4051 to 4095, and reading offset 4096 faults.
    char* const unterminated = pages + page - (padded.size() + 1);
    // Copies exactly 45 bytes and so leaves out the NUL that the std::string keeps behind them.
    std::memcpy(unterminated, (padded + "A").data(), padded.size() + 1);
    EXPECT_EQ(mv_verify(unterminated, reinterpret_cast<const unsigned char*>(good.data()),
                        good.size(), &summary),
              MV_ERR_KEY);
    // The path does not exist either, so getting the key code instead of MV_ERR_READ shows that
    // the key is judged before the file is opened.
    EXPECT_EQ(mv_verify_file(unterminated, "/nonexistent/envelope", &summary), MV_ERR_KEY);
    ::munmap(pages, 2 * page);
}

// Lends the library an array of pointers into `keys`, which stay valid because the vector is not
// changed during the call. For an empty list data() may be null; with a count of 0 that must give
// MV_ERR_KEY, not the argument code.
int verifyAny(const std::vector<std::string>& keys, const std::string& envelope, mv_summary* out,
              size_t* index) {
    std::vector<const char*> texts;
    for (const auto& key : keys) texts.push_back(key.c_str());
    return mv_verify_any_key(texts.data(), texts.size(),
                             reinterpret_cast<const unsigned char*>(envelope.data()),
                             envelope.size(), out, index);
}

TEST(CApiAnyKey, SaysWhichKeyVerified) {
    const fixture::Signer a(21), b(22), c(23);
    // The same key under another spelling (padded, standard alphabet) is
    // the same key.
    const std::string bPadded = fixture::b64(b.publicKeyBytes());
    const std::string byB = b.envelope(fixture::manifestJson());
    const struct {
        std::vector<std::string> keys;
        size_t index;
    } cases[] = {
        {{b.publicKeyText()}, 0},
        {{a.publicKeyText(), b.publicKeyText(), c.publicKeyText()}, 1},
        {{a.publicKeyText(), c.publicKeyText(), bPadded}, 2},
        {{b.publicKeyText(), b.publicKeyText()}, 0},  // the first that verifies
    };
    for (const auto& k : cases) {
        mv_summary summary;
        // 99 lies outside every list in the table, so an index that was left unset cannot pass for
        // a right answer.
        size_t index = 99;
        ASSERT_EQ(verifyAny(k.keys, byB, &summary, &index), MV_OK);
        EXPECT_EQ(index, k.index);
        EXPECT_STREQ(summary.naam, fixture::ManifestFields().naam.c_str());
        EXPECT_EQ(summary.volg, fixture::ManifestFields().volg);
    }
    mv_summary summary;
    // The index is optional: with a null pointer the call still verifies and fills the summary.
    EXPECT_EQ(verifyAny({a.publicKeyText(), b.publicKeyText()}, byB, &summary, nullptr), MV_OK);
}

TEST(CApiAnyKey, RefusesWithoutTouchingTheResults) {
    const fixture::Signer a(21), b(22);
    const std::string byB = b.envelope(fixture::manifestJson());
    // The "[]" row is signed by b, so a's key fails on it and b's key verifies it. The expected
    // code is then the manifest's refusal, not the signature failure of the first key.
    const struct {
        std::vector<std::string> keys;
        std::string envelope;
        int code;
    } cases[] = {
        {{}, byB, MV_ERR_KEY},
        // A broken key refuses even when a later one would verify: a keyring
        // is judged whole, before the envelope.
        {{"not-a-key", b.publicKeyText()}, byB, MV_ERR_KEY},
        {{b.publicKeyText(), "not-a-key"}, byB, MV_ERR_KEY},
        {{a.publicKeyText()}, byB, MV_ERR_SIGNATURE},
        {{a.publicKeyText(), b.publicKeyText()}, "", MV_ERR_SIZE},
        {{a.publicKeyText(), b.publicKeyText()}, b.envelope("[]"), MV_ERR_JSON},
        {{a.publicKeyText(), b.publicKeyText()}, byB + ".x", MV_ERR_FORMAT},
    };
    for (const auto& k : cases) {
        mv_summary summary;
        std::memset(&summary, 0x5A, sizeof summary);
        size_t index = 99;
        EXPECT_EQ(verifyAny(k.keys, k.envelope, &summary, &index), k.code);
        EXPECT_EQ(index, 99u);
        for (std::size_t i = 0; i < sizeof summary; ++i) {
            ASSERT_EQ(reinterpret_cast<unsigned char*>(&summary)[i], 0x5A) << "out was touched";
        }
    }
    mv_summary summary;
    const auto* envelope = reinterpret_cast<const unsigned char*>(byB.data());
    const std::string keyA = a.publicKeyText();
    // The count decides how far the list reaches. With 2 the null entry belongs to it and is
    // refused; with 1 only the valid key does, so the last two errors must come from the envelope
    // and the summary pointer.
    const char* withNull[] = {keyA.c_str(), nullptr};
    EXPECT_EQ(mv_verify_any_key(nullptr, 1, envelope, byB.size(), &summary, nullptr),
              MV_ERR_ARGUMENT);
    EXPECT_EQ(mv_verify_any_key(withNull, 2, envelope, byB.size(), &summary, nullptr),
              MV_ERR_ARGUMENT);
    EXPECT_EQ(mv_verify_any_key(withNull, 1, nullptr, 5, &summary, nullptr), MV_ERR_ARGUMENT);
    EXPECT_EQ(mv_verify_any_key(withNull, 1, envelope, byB.size(), nullptr, nullptr),
              MV_ERR_ARGUMENT);
}

// Eight threads make 50 calls each, 400 in all. They share the key and both envelopes for reading
// only, and each call fills a summary of its own.
TEST(CApi, VerifiesFromManyThreadsAtOnce) {
    const auto& signer = fixture::testSigner();
    const std::string key = signer.publicKeyText();
    const std::string good = signer.envelope(fixture::manifestJson());
    const std::string forged = fixture::Signer(8).envelope(fixture::manifestJson());
    std::vector<std::thread> threads;
    // One counter per thread: no two threads write the same element, so no lock is needed.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs. The other
        // variables are captured by reference, which holds because every thread is joined before
        // they go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                mv_summary summary;
                // Good and forged envelopes alternate, and threads with an even and an odd number
                // start on opposite ones: at i = 0 thread 0 takes the forged one and thread 1 the
                // good one. A result that leaked between calls would show up as a wrong code.
                if (verify(key, (i + t) % 2 ? good : forged, &summary) !=
                    ((i + t) % 2 ? MV_OK : MV_ERR_SIGNATURE)) {
                    ++wrong[t];
                }
            }
        });
    }
    // The joins must come before the comparison, since they order the threads' writes to the
    // counters before the read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
