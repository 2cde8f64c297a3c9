// The signer's stop before a keyring or revocation release that would strand
// the machines that follow the publisher: one they could not admit under the
// keyring now published, or one whose keyring could not admit its own
// successor or the release index (cli/stranding.hpp judges that, as the
// installer does before it takes one).
//
// What a package is, is read from the package, never from a flag the
// publisher could forget: a package that reads as a keyring (the installer's
// reader, cli/keyring.hpp) holding a key, and lists a key that signs it, is a
// keyring release; one that reads as a revocation list of keys and is not a
// keyring release is a revocation list, judged against the keyring now
// published. A keyring release signed only by keys it drops is therefore
// judged as a revocation list of the keys it lists.
//
// What is published is read from --out-dir: every package there (at most a
// keyring's size) that one of the series' keys signed under its own name
// (its NAME.envelope or NAME.KEY.envelope). The keyring now published is the
// keyring release there with the highest volg, other than a package this run
// signs; the index is the release there that begins as an index, the highest
// volg if several.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.hpp"

namespace sign {

inline const cli::Option allowStrandingOption{"allow-stranding", 0, false};

// One package this run signs: its path and naam (its file name).
struct PackageToSign {
    std::string path;
    std::string naam;
};

// Refuses (unless --allow-stranding, which then says on stderr what it let
// through) to sign any of `packages` under `volg` with the keys
// `signingKeys` (their texts; another key's envelope of the same release
// and volg in --out-dir counts beside them) when it is a keyring or revocation release
// that would strand a machine. `outDir` is the open --out-dir (-1 for none,
// when nothing published is known), shown as `directory`; `seriesKeys` the
// series' keys, which signed what is published.
void requireNoStranding(const cli::Options& options, const std::vector<PackageToSign>& packages,
                        const std::vector<std::string>& signingKeys, std::int64_t volg,
                        const std::vector<std::string>& seriesKeys, int outDir,
                        const std::string& directory, std::int64_t now);

}  // namespace sign
