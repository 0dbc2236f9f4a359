#pragma once
// Runs a program from an argument list, never through a shell, and collects its
// standard output and standard error together.
#include <string>
#include <vector>

#include "common/error.h"

namespace velmoriad {

struct ProcessOutcome {
  // Empty when the program ran and exited with status 0. Otherwise the start
  // failure ("fork/exec <program>: <reason>") or "exit status N" /
  // "signal: <name>".
  Error error;
  // Standard output and standard error, interleaved as written.
  std::string output;
};

// argv[0] is looked up on PATH when it has no slash. Waits for the program to end.
ProcessOutcome runProcess(const std::vector<std::string>& argv);

}  // namespace velmoriad
