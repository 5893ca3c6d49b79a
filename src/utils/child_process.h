#pragma once
// Runs a program by absolute path with fixed arguments (no shell) and collects its exit status and
// standard output. Standard input and error are /dev/null.
#include <string>
#include <vector>

#include "base/result.h"

namespace tivok {

struct ProcessOutput {
  int status = -1;  // the exit status; -1 when it ended by a signal
  std::string out;
};

fw::Result<ProcessOutput> run_process(const std::string& path, const std::vector<std::string>& args);
// The same for a program found on PATH.
fw::Result<ProcessOutput> run_program(const std::string& name, const std::vector<std::string>& args);

}  // namespace tivok
