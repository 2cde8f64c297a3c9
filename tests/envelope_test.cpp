// The envelope stage's refusals, each asserted by its reason: the file's
// size, its encoding, its form, each segment's base64url and the signature,
// in the order the stage checks them.
#include "core/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fixture.hpp"

namespace {

using mv::Refusal;

TEST(Envelope, RefusesEachBrokenRuleByItsReason) {
    const auto& signer = fixture::testSigner();
    const std::string manifest = fixture::manifestJson();
    const std::string valid = signer.envelope(manifest);
    const std::string payloadSegment = valid.substr(0, valid.find('.'));
    const std::string signatureSegment = valid.substr(valid.find('.') + 1);
    const std::string otherSignature =
        fixture::Signer(8).envelope(manifest).substr(payloadSegment.size() + 1);
    const struct {
        const char* what;
        std::string file;
        Refusal why;
    } cases[] = {
        {"empty", "", Refusal::size},
        {"4096 bytes", std::string(4096, 'A'), Refusal::size},
        {"4096 bytes that would trim to a valid envelope",
         valid + std::string(4096 - valid.size(), ' '), Refusal::size},
        {"a lone continuation byte", valid + "\x80", Refusal::encoding},
        {"an overlong full stop", payloadSegment + "\xC0\xAE" + signatureSegment,
         Refusal::encoding},
        {"white space only", " \n\t", Refusal::format},
        {"no full stop", payloadSegment + signatureSegment, Refusal::format},
        {"three segments", valid + ".AAAA", Refusal::format},
        {"an empty signature segment (decodes to no bytes)", payloadSegment + ".",
         Refusal::signature},
        {"inner white space", payloadSegment + ". " + signatureSegment, Refusal::base64},
        {"a character outside both alphabets", payloadSegment + "!." + signatureSegment,
         Refusal::base64},
        {"a non-ASCII letter", payloadSegment + ".\xC3\xA9" + signatureSegment, Refusal::base64},
        {"non-zero pad bits", payloadSegment + "." + signatureSegment.substr(0, 85) + "B",
         Refusal::base64},
        {"another key's signature", payloadSegment + "." + otherSignature, Refusal::signature},
        {"a signature one byte short", payloadSegment + "." + signatureSegment.substr(0, 84),
         Refusal::signature},
        {"the payload re-encoded with padding",
         payloadSegment + std::string((4 - payloadSegment.size() % 4) % 4, '=') + "." +
             signatureSegment,
         payloadSegment.size() % 4 == 0 ? Refusal::none : Refusal::signature},
    };
    const auto key = mv::keyFromText(signer.publicKeyText());
    ASSERT_TRUE(key);
    for (const auto& c : cases) {
        Refusal why = Refusal::none;
        const auto payload = mv::openEnvelope(c.file, *key, &why);
        EXPECT_EQ(payload.has_value(), c.why == Refusal::none) << c.what;
        EXPECT_EQ(mv::refusalName(why), mv::refusalName(c.why)) << c.what;
    }
    Refusal why = Refusal::key;
    EXPECT_EQ(mv::openEnvelope("\n " + valid + "\r\n", *key, &why), manifest);
    EXPECT_EQ(why, Refusal::key) << "a success leaves the caller's reason untouched";
}

}  // namespace
