// The built verifier on real files: argument vector in, exit status, exact
// stdout and an empty stderr out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

using fixture::expectContract;
using fixture::Outcome;
using fixture::runVerifier;
using fixture::Signer;
using fixture::Stdout;

const Signer& signer() {
    return fixture::testSigner();
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// envelope. The two expect helpers go through verify(), which puts each of their runs through the
// contract check as well as their own.
class Cli : public ::testing::Test {
protected:
    // Writes `envelope` to a file and runs the verifier on it with `key`.
    Outcome verify(const std::string& envelope, const std::string& key = signer().publicKeyText(),
                   Stdout out = Stdout::file) {
        const Outcome run = runVerifier({key, dir.write("envelope", envelope)}, {.out = out});
        expectContract(run);
        return run;
    }
    // Compares with the summary of the default fields, so it suits only envelopes that carry
    // those; a test with other values has to pass its fields to summaryFor() itself.
    void expectAccepted(const std::string& envelope, const std::string& what,
                        const std::string& key = signer().publicKeyText()) {
        const Outcome run = verify(envelope, key);
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_EQ(run.out, fixture::summaryFor()) << what;
    }
    // Asks for status 1 whatever the stage; which stage refused is a matter for the tests of the C
    // interface.
    void expectRejected(const std::string& envelope, const std::string& what,
                        const std::string& key = signer().publicKeyText()) {
        EXPECT_EQ(verify(envelope, key).status, 1) << what;
    }

    fixture::TempDir dir;
    // Members are initialised in the order they are declared, so this must stay above `good`,
    // which signs it.
    const std::string payload = fixture::manifestJson();
    const std::string good = signer().envelope(payload);
};

TEST_F(Cli, PrintsTheSummaryForAValidEnvelope) {
    const Outcome run = verify(good + "\n");
    EXPECT_EQ(run.status, 0);
    // Written out in full instead of taken from summaryFor(), so that a mistake in the fixture
    // cannot hide the same mistake in the output.
    EXPECT_EQ(run.out,
              "naam=TARQ-OS-editor-2.4.1.pkg\n"
              "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
              "volg=42\n"
              "geldig_tot=1767225600\n");
}

TEST_F(Cli, WritesTheSameSummaryToAPipe) {
    const Outcome run = verify(good, signer().publicKeyText(), Stdout::pipe);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, fixture::summaryFor());
}

// The envelope itself is valid: a summary that cannot be written must not end in status 0.
TEST_F(Cli, FailsWhenStdoutIsClosed) {
    EXPECT_EQ(verify(good, signer().publicKeyText(), Stdout::closed).status, 1);
}

TEST_F(Cli, RequiresExactlyTwoArguments) {
    const std::string path = dir.write("envelope", good);
    const std::string key = signer().publicKeyText();
    // The program path is not in these lists. An empty third argument still counts as one too
    // many, while the pair of empty strings has the right number and fails on its content.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {key}, {key, path, path}, {key, path, ""}, {"", ""}}) {
        const Outcome run = runVerifier(args);
        expectContract(run);
        EXPECT_EQ(run.status, 1) << args.size() << " arguments";
    }
}

TEST_F(Cli, AcceptsEveryWrittenFormOfTheKey) {
    const std::string key = signer().publicKeyText();
    ASSERT_EQ(key.size(), 43u);
    std::string standard = key;
    // The two alphabets differ in just these characters, '-' for '+' and '_' for '/'. The check
    // below compares the result with the fixture's own encoding, cut to 43 characters to drop the
    // pad.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    ASSERT_EQ(standard, fixture::b64(signer().publicKeyBytes()).substr(0, 43));
    expectAccepted(good, "unpadded base64url", key);
    expectAccepted(good, "with its pad", key + "=");
    expectAccepted(good, "standard alphabet, padded", standard + "=");
}

// '-' is an ordinary base64url character, so about one key in 64 begins with it and must not be
// taken for an option. Trying 255 seeds makes finding one very likely.
TEST_F(Cli, TakesAKeyBeginningWithADashAsTheKey) {
    // The first seed whose key text begins with "-".
    for (unsigned seed = 1; seed < 256; ++seed) {
        const Signer dashed(static_cast<unsigned char>(seed));
        if (dashed.publicKeyText().front() != '-') continue;
        const Outcome run = verify(dashed.envelope(payload), dashed.publicKeyText());
        EXPECT_EQ(run.status, 0);
        return;
    }
    // Reached only when no seed fits, so the test fails instead of passing without having checked
    // anything.
    FAIL() << "no seed gives a key beginning with '-'";
}

TEST_F(Cli, RefusesBadKeys) {
    const std::string key = signer().publicKeyText();
    const std::string bytes(signer().publicKeyBytes());
    // The envelope stays the same valid one throughout, which leaves the key as the only cause.
    // Most rows break the length or the spelling, whereas another signer's key is well formed and
    // fails only at the signature.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"31 bytes", fixture::b64url(bytes.substr(0, 31))},
        {"33 bytes", fixture::b64url(bytes + "x")},
        {"trailing line feed", key + "\n"},
        {"trailing space", key + " "},
        {"leading space", " " + key},
        {"space inside", key.substr(0, 20) + " " + key.substr(20)},
        {"empty", ""},
        {"another signer's key", Signer(8).publicKeyText()},
        {"all zero (a small-order point)", fixture::b64url(std::string(32, '\0'))},
    };
    for (const auto& [what, text] : keys) expectRejected(good, what, text);
}

TEST_F(Cli, BoundsTheFileAt4095BytesBeforeTrimming) {
    expectRejected("", "empty file");
    // Fills the file up to the limit with line feeds that trimming removes. One more makes 4096
    // bytes, and the refusal shows that the limit counts the bytes as stored, not what is left
    // after trimming.
    const std::string padded = good + std::string(4095 - good.size(), '\n');
    ASSERT_EQ(padded.size(), 4095u);
    expectAccepted(padded, "4095 bytes");
    expectRejected(padded + "\n", "4096 bytes, the excess trailing line breaks");
}

TEST_F(Cli, TrimsWhiteSpaceAtBothEnds) {
    // White space goes beyond ASCII here: U+00A0 is the two bytes C2 A0 and U+3000 the three bytes
    // E3 80 80, which an ASCII-only trim would leave in place.
    for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
             {"LF", good + "\n"},
             {"CR LF", good + "\r\n"},
             {"leading spaces", "   " + good},
             {"tabs and blank lines", "\t\n" + good + "\n\n"},
             {"no-break space U+00A0", good + "\xC2\xA0"},
             {"ideographic space U+3000", "\xE3\x80\x80" + good},
         }) {
        expectAccepted(text, what);
    }
}

TEST_F(Cli, RefusesBadBytesAndBadShapes) {
    // Neither base64 alphabet contains a full stop, so the first one found is the border between
    // payload and signature.
    const auto dot = good.find('.');
    const std::string first = good.substr(0, dot), second = good.substr(dot + 1);
    // White space is forgiven at the two ends only, not around the full stop or inside a segment.
    // U+200B is not white space and is refused even at the end, and C0 AF is an overlong spelling
    // of "/", which UTF-8 forbids.
    for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
             {"lone 0xFF", "\xFF"},
             {"0xFF after the envelope", good + "\xFF"},
             {"overlong form", good + "\xC0\xAF"},
             {"byte-order mark", "\xEF\xBB\xBF" + good},
             {"NUL after the envelope", good + std::string(1, '\0')},
             {"no full stop", first + second},
             {"a third segment", good + ".AAAA"},
             {"empty first segment", "." + second},
             {"empty second segment", first + "."},
             {"only a full stop", "."},
             {"space before the full stop", first + " ." + second},
             {"line break after the full stop", first + ".\n" + second},
             {"line break inside a segment",
              first.substr(0, 10) + "\n" + first.substr(10) + "." + second},
             {"zero width space at the end", good + "\xE2\x80\x8B"},
         }) {
        expectRejected(text, what);
    }
}

TEST_F(Cli, VerifiesTheSignatureOverTheFirstSegmentsText) {
    const std::string segment = fixture::b64url(payload);
    // The signature is genuine and made with the right key, but over the JSON instead of its
    // base64url text.
    const std::string overJson = segment + "." + fixture::b64url(signer().sign(payload));
    expectRejected(overJson, "signed over the decoded JSON");

    std::string flipped = good;
    // Keeps away from the last character, which holds spare bits: 64 bytes take 86 characters, or
    // 516 bits for 512 of data.
    flipped[flipped.size() - 5] ^= 0x01;
    expectRejected(flipped, "one flipped bit in the signature");
    std::string flippedPayload = good;
    flippedPayload[10] ^= 0x01;
    expectRejected(flippedPayload, "one flipped bit in the payload segment");

    const std::string signature = signer().sign(segment);
    // Both signatures start with genuine bytes, so their length alone must get them refused.
    expectRejected(segment + "." + fixture::b64url(signature.substr(0, 63)), "63-byte signature");
    expectRejected(segment + "." + fixture::b64url(signature + "x"), "65-byte signature");
    expectRejected(good, "wrong key", Signer(8).publicKeyText());
}

TEST_F(Cli, SignsAFirstSegmentWithItsOwnPaddingAsWritten) {
    // A payload whose length is not a multiple of three, so its base64 ends in "=".
    const std::string padPayload = payload + " ";
    // The extra space after the JSON object leaves its fields as they were and changes only the
    // length. The check below fails if a change to the default manifest makes that length a
    // multiple of three.
    const std::string padded = fixture::b64(padPayload);
    ASSERT_EQ(padded.back(), '=');
    const std::string unpadded = fixture::b64url(padPayload);
    // Both envelopes have the same first segment and differ only in the text that was signed, so
    // the '=' counts as part of the signed text and is not stripped first.
    expectAccepted(padded + "." + fixture::b64url(signer().sign(padded)), "signed with its '='");
    expectRejected(padded + "." + fixture::b64url(signer().sign(unpadded)),
                   "signed without its '='");
}

TEST_F(Cli, PrintsNothingForARejectedManifest) {
    fixture::ManifestFields fields;
    fields.volg = 0;
    expectRejected(signer().envelope(fixture::manifestJson(fields)), "volg 0");
    expectRejected(signer().envelope("[" + payload + "]"), "array at the top level");
}

TEST_F(Cli, LeavesExtraKeysOutOfTheSummary) {
    const std::string reordered =
        R"({"extra":"naam=x","geldig_tot":1767225600,"volg":42,"sha256":")" +
        fixture::ManifestFields().sha256 +
        R"(","naam":"TARQ-OS-editor-2.4.1.pkg","nested":{"naam":"y"},"soort":"pkg-manifest"})";
    // Neither the value "naam=x" nor the nested "naam" may reach the output: the summary must
    // equal the one for the default fields.
    expectAccepted(signer().envelope(reordered), "extra keys, other order");
}

TEST_F(Cli, PrintsTheLargestCountsUnchanged) {
    fixture::ManifestFields fields;
    fields.volg = 1;
    // This is 2^63 - 1, the largest signed 64-bit value. Passing it through a double would round
    // it to 9223372036854775808, so the exact output shows that it stayed an integer.
    fields.geldig_tot = 9223372036854775807;
    const Outcome run = verify(signer().envelope(fixture::manifestJson(fields)));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, fixture::summaryFor(fields));
}

}  // namespace
