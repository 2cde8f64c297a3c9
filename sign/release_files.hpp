// Where a run's envelopes of one release go in a directory (the names of
// cli/envelope_names.hpp), so that adding a key's signature never takes
// another key's away, and a new release under a name leaves nothing of the
// old one that would contradict it:
//
// - the envelope of the key K goes to NAME.envelope when that file is
//   absent, holds K's own envelope of this release, or holds an envelope of
//   another release (which this one replaces: the run's first key takes the
//   name); when it holds this release signed by another key the run can
//   name (one of the series, or one given to it), K's goes to
//   NAME.K.envelope; when it holds this release signed by no key the run
//   can name (neither one of those nor a key with a record of its series on
//   this machine: a forged or damaged envelope, which consumers refuse),
//   the run is refused, naming it, before anything is signed or recorded;
// - every other NAME.X.envelope that holds an envelope of another release
//   is stale once the run's envelopes are written, and is removed:
//   consumers refuse a release whose envelopes disagree.
//
// "This release" is the same naam, sha256 and volg. Nothing that is not an
// envelope is ever replaced or removed.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "core/manifest.hpp"
#include "sign/io.hpp"

namespace sign {

// Refuses, before any slow work, every name the run may write for the
// release `name` (NAME.envelope and NAME.K.envelope for each of `keys`) in
// the open directory `directoryFd` (shown as `directory`) that holds
// something other than an envelope or is one of `inputs`.
void requirePlaceable(int directoryFd, const std::string& directory, const std::string& name,
                      const std::vector<std::string>& keys, const std::vector<Input>& inputs);

// The keys a run can name besides its own, whose envelopes of a release it
// leaves in place, and who they are in messages ("of the series (ledger
// 'x')").
struct OtherKeys {
    std::vector<std::string> keys;
    std::string whose;
};

// Refuses, naming the file, a NAME.envelope in the open directory
// `directoryFd` (shown as `directory`) that holds one of `releases` signed
// by none of `keys` and `others`: called before a run signs or records.
void requireKnownEnvelopes(int directoryFd, const std::string& directory,
                           const std::vector<mv::Manifest>& releases,
                           const std::vector<std::string>& keys, const OtherKeys& others);

// Writes into the open directory `directoryFd` (shown as `directory`)
// every key's envelope of each release, envelopes[k][i] being the one of
// keys[k] for releases[i], each where the rule above puts it
// (cli::replaceFilesInDirectory), then removes the stale envelopes of
// earlier releases and syncs the directory; reports each envelope written
// (reportSigned). The directory is listed once, whatever the number of
// releases.
void writeEnvelopes(const cli::Options& options, int directoryFd, const std::string& directory,
                    const std::vector<mv::Manifest>& releases, const std::vector<std::string>& keys,
                    const OtherKeys& others,
                    const std::vector<std::vector<std::string>>& envelopes);

// The envelope files of each release among `files` (a directory's
// entries), by the name of the release; those of `except` left out.
std::map<std::string, std::vector<std::string>> envelopesByRelease(
    const std::set<std::string>& files, const std::string& except = "");

// A release as the envelopes that keys of a series made show it: the
// manifest they agree on (geldig_tot the latest of them), the payload of
// the envelope that carries that latest geldig_tot, and its file.
struct SignedRelease {
    mv::Manifest manifest;
    std::string payload;
    std::string latestEnvelope;
};

// The release `name` from its envelope files `names` in the open directory
// `directoryFd` (shown as `directory`), each verified under `keys` (named
// `whose` in messages: "of the series"); envelopes no key of `keys` signed
// are left out. Throws Failure, naming the file, when none is signed by
// them, one is for another naam, or two disagree on sha256 or volg. Expiry
// is the caller's to judge.
SignedRelease signedRelease(int directoryFd, const std::string& directory, const std::string& name,
                            const std::vector<std::string>& names,
                            const std::vector<std::string>& keys, const std::string& whose);

}  // namespace sign
