// Writes fixtures that are committed to the repository, all from fixed
// seeds, so that the same bytes come out on every run.
//   make-fixtures example DIR   DIR/release.pub and DIR/release.envelope
//   make-fixtures corpus DIR    the fuzzers' seed corpus, DIR/<target>/<name>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture.hpp"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

void writeAll(const std::filesystem::path& dir, const Files& files) {
    std::filesystem::create_directories(dir);
    for (const auto& [name, content] : files) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
}

void writeExample(const std::filesystem::path& dir) {
    const fixture::Signer publisher(42);
    fixture::ManifestFields fields;
    fields.geldig_tot = 4102444800;  // 2100-01-01: the example stays valid
    writeAll(dir, {{"release.pub", publisher.publicKeyText() + "\n"},
                   {"release.envelope", publisher.envelope(fixture::manifestJson(fields)) + "\n"}});
}

void writeCorpus(const std::filesystem::path& dir) {
    // The envelope target verifies under the key of seed 42; a first byte of
    // "0" takes the rest as the file, "1" signs the rest as the payload.
    const fixture::Signer publisher(42);
    const std::string manifest = fixture::manifestJson();
    fixture::ManifestFields largest;
    largest.volg = 1;
    largest.geldig_tot = 9223372036854775807;
    const std::string extraKeys =
        R"({"x":[1,2.5,{"y":null}],"naam":"TARQ-OS-a+b-1.0.pkg","soort":"pkg-manifest",)"
        R"("sha256":")" +
        fixture::ManifestFields().sha256 + R"(","geldig_tot":7,"volg":1,"z":"\u00e9"})";
    const std::string envelope = publisher.envelope(manifest);

    writeAll(dir / "envelope", {{"valid", "0" + envelope},
                                {"valid-crlf", "0" + envelope + "\r\n"},
                                {"valid-spaces", "0  " + envelope + "\xC2\xA0"},
                                {"wrong-key", "0" + fixture::Signer(8).envelope(manifest)},
                                {"three-segments", "0" + envelope + ".AAAA"},
                                {"signed-manifest", "1" + manifest},
                                {"signed-largest", "1" + fixture::manifestJson(largest)},
                                {"signed-extra-keys", "1" + extraKeys},
                                {"signed-array", "1[" + manifest + "]"}});
    writeAll(dir / "b64", {{"key", publisher.publicKeyText()},
                           {"key-padded", fixture::b64(publisher.publicKeyBytes())},
                           {"one-byte", "_w"},
                           {"two-bytes-padded", "__8="},
                           {"pad-bits", "_x"},
                           {"remainder-one", "AAAAA"}});
    writeAll(dir / "manifest",
             {{"valid", manifest},
              {"largest", fixture::manifestJson(largest)},
              {"extra-keys", extraKeys},
              {"duplicate", manifest.substr(0, manifest.size() - 1) + R"(,"volg":7})"},
              {"float", R"({"soort":"pkg-manifest","volg":1.0})"},
              {"nested", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"}});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc == 3 ? argv[1] : "";
    if (what == "example") {
        writeExample(argv[2]);
    } else if (what == "corpus") {
        writeCorpus(argv[2]);
    } else {
        std::fprintf(stderr, "usage: make-fixtures example|corpus DIR\n");
        return 2;
    }
    return 0;
}
