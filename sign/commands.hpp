// The signer's commands, one file each; sign/main.cpp lists them.
#pragma once

#include "cli/command.hpp"

namespace sign {

extern const cli::Command keygenCommand;        // sign/keygen.cpp
extern const cli::Command pubkeyCommand;        // sign/pubkey.cpp
extern const cli::Command signCommand;          // sign/sign_manifest.cpp
extern const cli::Command signPayloadCommand;   // sign/sign_payload.cpp
extern const cli::Command inspectCommand;       // sign/inspect.cpp
extern const cli::Command adoptCommand;         // sign/adopt.cpp
extern const cli::Command indexCommand;         // sign/index.cpp
extern const cli::Command countersignCommand;   // sign/countersign.cpp
extern const cli::Command refreshIndexCommand;  // sign/refresh_index.cpp

}  // namespace sign
