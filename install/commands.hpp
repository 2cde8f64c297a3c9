// The installer's commands, one file each; install/main.cpp lists them.
#pragma once

#include "cli/command.hpp"

namespace installer {

extern const cli::Command installCommand;  // install/install.cpp
extern const cli::Command mirrorCommand;   // install/mirror.cpp
extern const cli::Command updateCommand;   // update/command.cpp
extern const cli::Command statusCommand;   // update/status.cpp

// The options both commands take.
inline const cli::Option keyringOption{"keyring", 'k', true};
inline const cli::Option revokedOption{"revoked", 'r', true};
inline const cli::Option helpOption{"help", 'h', false};

}  // namespace installer
