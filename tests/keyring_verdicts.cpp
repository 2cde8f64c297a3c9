// Reads one case per line from stdin, "K<tab>LINE" for a keyring holding
// LINE or "R<tab>LINE" for a revocation file holding LINE beside a keyring
// with one key, and prints for each the installer's own verdict on it, one
// line: "taken", or "refused: " and the message. tests/keyring_comments.py
// feeds it the cases Python's Unicode tables give, in one process rather
// than a run of manifest-install each, and judges the verdicts.
//
// usage: keyring-verdicts DIRECTORY   (where the files are written)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/failure.hpp"
#include "cli/keyring.hpp"

namespace {

constexpr const char* trustedLine = "GX9rI-FshTLGq8g4-s1ep4m-DHaykgM0A5v6iz02jWE release key\n";

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string keyring = std::string(argv[1]) + "/keyring";
    const std::string revocations = std::string(argv[1]) + "/revoked";
    for (std::string line; std::getline(std::cin, line);) {
        const bool revocation = line.starts_with("R\t");
        if (!revocation && !line.starts_with("K\t")) return 2;
        write(keyring, revocation ? trustedLine : line.substr(2) + "\n");
        if (revocation) write(revocations, line.substr(2) + "\n");
        try {
            installer::loadKeyring(keyring, revocation ? revocations : "");
            std::cout << "taken\n";
        } catch (const cli::Failure& failure) {
            std::cout << "refused: " << failure.what() << "\n";
        }
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
