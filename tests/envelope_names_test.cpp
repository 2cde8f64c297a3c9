// The names of a release's envelopes (cli/envelope_names.hpp): each key's
// name is the one spelling Python's base64.urlsafe_b64encode gives without
// its padding, and every file name reads back one way only.
#include "cli/envelope_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/run.hpp"

namespace {

std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(EnvelopeNames, AKeysNameIsItsUnpaddedBase64urlText) {
    std::string program =
        "import base64, sys\n"
        "for k in sys.argv[1:]:\n"
        "    t = base64.urlsafe_b64encode(bytes.fromhex(k)).rstrip(b'=').decode()\n"
        "    print('TARQ-OS-a.pkg.' + t + '.envelope')\n";
    std::vector<std::string> args = {"-c", program};
    std::string ours;
    for (unsigned char seed = 1; seed <= 40; ++seed) {
        const fixture::Signer key(seed);
        args.push_back(hexOf(key.publicKeyBytes()));
        ours += cli::keyEnvelopeName("TARQ-OS-a.pkg", key.publicKeyText()) + "\n";
    }
    const fixture::Outcome python = fixture::runProgram("/usr/bin/python3", args);
    ASSERT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(ours, python.out);
}

TEST(EnvelopeNames, EachFileNameReadsOneWay) {
    // A key whose text holds a "-", so that its standard-alphabet spelling
    // differs from it.
    std::string key;
    for (unsigned char seed = 1; key.empty(); ++seed) {
        const std::string text = fixture::Signer(seed).publicKeyText();
        if (text.find('-') != std::string::npos && text.find('_') == std::string::npos) key = text;
    }
    std::string standard = key;
    for (auto& c : standard) c = c == '-' ? '+' : c;
    // The same bytes but for the last character's pad bits: not a key.
    std::string padBits = key;
    padBits.back() = padBits.back() == 'A' ? 'B' : static_cast<char>(padBits.back() ^ 1);
    const struct {
        std::string file;
        bool envelope;
        std::string release, key;
    } cases[] = {
        {"TARQ-OS-a.pkg.envelope", true, "TARQ-OS-a.pkg", ""},
        {"TARQ-OS-a.pkg." + key + ".envelope", true, "TARQ-OS-a.pkg", key},
        {"TARQ-OS-a.pkg." + key + "=.envelope", true, "TARQ-OS-a.pkg." + key + "=", ""},
        {"TARQ-OS-a.pkg." + standard + ".envelope", true, "TARQ-OS-a.pkg." + standard, ""},
        {"TARQ-OS-a.pkg." + padBits + ".envelope", true, "TARQ-OS-a.pkg." + padBits, ""},
        {"TARQ-OS-a.pkg." + key.substr(1) + ".envelope", true, "TARQ-OS-a.pkg." + key.substr(1),
         ""},
        {"." + key + ".envelope", true, "." + key, ""},
        {"x.envelope", true, "x", ""},
        {".envelope", false, "", ""},
        {"envelope", false, "", ""},
        {"TARQ-OS-a.pkg", false, "", ""},
        {"TARQ-OS-a.pkg.envelope.txt", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto parts = cli::envelopeNameParts(c.file);
        ASSERT_EQ(parts.has_value(), c.envelope);
        if (!parts) continue;
        EXPECT_EQ(parts->release, c.release);
        EXPECT_EQ(parts->key, c.key);
    }
}

TEST(EnvelopeNames, TheOtherNamesOfAReleaseArePredictedFromAnyOfItsNames) {
    const std::string a = fixture::Signer(42).publicKeyText(),
                      b = fixture::Signer(43).publicKeyText();
    using Names = std::vector<std::string>;
    EXPECT_EQ(cli::siblingEnvelopeNames("TARQ-OS-a.pkg.envelope", {a, b}),
              (Names{"TARQ-OS-a.pkg." + a + ".envelope", "TARQ-OS-a.pkg." + b + ".envelope"}));
    EXPECT_EQ(cli::siblingEnvelopeNames("TARQ-OS-a.pkg." + a + ".envelope", {a, b}),
              (Names{"TARQ-OS-a.pkg.envelope", "TARQ-OS-a.pkg." + b + ".envelope"}));
    EXPECT_EQ(cli::siblingEnvelopeNames("release.out", {a, b}), Names{});
}

}  // namespace
