// manifest-sign inspect KEY ENVELOPE: why an envelope is refused, for the
// people debugging a pipeline (manifest-verify itself stays silent). The
// verdict comes from the verifier's own core, exactly as the command
// reaches it.
#pragma once

#include "cli/options.hpp"

namespace sign {

// Prints the verdict on stdout: for a refusal the first stage that refused,
// the library's reason and, where it helps, the offending value (escaped);
// for a valid envelope the summary and the payload's other keys. 0 valid,
// 1 refused.
int inspect(const cli::Options& options);

}  // namespace sign
