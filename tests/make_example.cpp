// Writes the shipped example: a public key and a signed envelope made from
// a fixed seed, so that the same bytes come out on every run.
//   make-example DIR    writes DIR/release.pub and DIR/release.envelope
#include <cstdio>
#include <fstream>
#include <string>

#include "support/fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-example DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const fixture::Signer publisher(42);
    std::ofstream(dir + "/release.pub", std::ios::binary) << publisher.publicKeyText() << '\n';
    std::ofstream(dir + "/release.envelope", std::ios::binary)
        << publisher.envelope(fixture::manifestJson()) << '\n';
    return 0;
}
