// In-process cost of each stage, without process start-up: the key, the
// envelope on in-memory bytes (signature check included), the manifest, and
// the whole pipeline.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "envelope.hpp"
#include "manifest.hpp"
#include "signing.hpp"
#include "verify.hpp"

namespace {

struct Sample {
    std::string keyText, payload, envelope;
    Sample() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES] = {42};
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pk, sk, seed);
        keyText = mv::naarB64url({reinterpret_cast<const char*>(pk), sizeof pk});
        payload =
            R"({"soort":"pkg-manifest","naam":"TARQ-OS-editor-2.4.1.pkg","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","volg":42,"geldig_tot":1767225600})";
        envelope = sign::signEnvelope(payload, sk) + "\n";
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

BENCHMARK(Key);
BENCHMARK(Envelope);
BENCHMARK(Manifest);
BENCHMARK(Pipeline);

}  // namespace

BENCHMARK_MAIN();
