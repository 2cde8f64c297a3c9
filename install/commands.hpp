// The installer's commands, each in its own file; the dispatcher in
// main.cpp parses their options from its table and calls them. Each returns
// the exit status or throws (cli::Failure, cli::UsageError).
#pragma once

#include "cli/options.hpp"

namespace installer {

int installPackage(const cli::Options& options);
int checkMirror(const cli::Options& options);

}  // namespace installer
