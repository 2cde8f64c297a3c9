// In-process cost of each stage, without process start-up: the key, the
// envelope on in-memory bytes (signature check included), the manifest, the
// whole pipeline, and a verification through libmanifest-verify's C
// interface beside its bound, one libsodium Ed25519 verification.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "core/envelope.hpp"
#include "core/manifest.hpp"
#include "core/verify.hpp"
#include "manifest-verify.h"
#include "sign/signing.hpp"

namespace {

struct Sample {
    std::string keyText, payload, envelope, segment, signature;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    Sample() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES] = {42};
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pk, sk, seed);
        std::copy(pk, pk + sizeof pk, publicKey);
        keyText = mv::naarB64url({reinterpret_cast<const char*>(pk), sizeof pk});
        payload =
            R"({"soort":"pkg-manifest","naam":"TARQ-OS-editor-2.4.1.pkg","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","volg":42,"geldig_tot":1767225600})";
        envelope = sign::signEnvelope(payload, sk) + "\n";
        segment = envelope.substr(0, envelope.find('.'));
        signature = *mv::uitB64url(envelope.substr(segment.size() + 1, 86));
    }
};

const Sample& sample() {
    static const Sample instance;
    return instance;
}

void Key(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mv::keyFromText(sample().keyText));
}

void Envelope(benchmark::State& state) {
    const auto key = *mv::keyFromText(sample().keyText);
    for (auto _ : state) benchmark::DoNotOptimize(mv::openEnvelope(sample().envelope, key));
}

void Manifest(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mv::readManifest(sample().payload));
}

void Pipeline(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(mv::verdictFor(sample().keyText, sample().envelope));
    }
}

void CApiVerify(benchmark::State& state) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sample().envelope.data());
    for (auto _ : state) {
        mv_summary summary;
        if (mv_verify(sample().keyText.c_str(), bytes, sample().envelope.size(), &summary) != 0) {
            state.SkipWithError("the sample does not verify");
        }
        benchmark::DoNotOptimize(summary);
    }
}

// The bound: the one Ed25519 verification every manifest needs.
void Ed25519Bound(benchmark::State& state) {
    const auto* signature = reinterpret_cast<const unsigned char*>(sample().signature.data());
    const auto* message = reinterpret_cast<const unsigned char*>(sample().segment.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_sign_verify_detached(
            signature, message, sample().segment.size(), sample().publicKey));
    }
}

BENCHMARK(Key);
BENCHMARK(Envelope);
BENCHMARK(Manifest);
BENCHMARK(Pipeline);
BENCHMARK(CApiVerify);
BENCHMARK(Ed25519Bound);

}  // namespace

BENCHMARK_MAIN();
