// The verifier's whole run as one function: from the process arguments to
// the summary text, or absent for a rejection. The stages run strictly in
// order (arguments, key, envelope, manifest) and the first to reject ends
// the run; the key is judged before the envelope file is touched, and the
// signature before the payload is read as JSON. Nothing is written here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mv {

// Called with the open envelope file's descriptor before its first byte is
// read (the command confines itself there); false rejects.
using BeforeReading = bool (*)(int fd);

// `a` is the full argument list, the program path included: exactly three
// entries (program, key text, envelope path), or absent. Arguments that
// begin with "-" are data like any other.
std::optional<std::string> verdict(std::span<const char* const> a,
                                   BeforeReading beforeReading = nullptr);

// The same run on an envelope already in memory.
std::optional<std::string> verdictFor(std::string_view keyText, std::string_view envelope);

}  // namespace mv
