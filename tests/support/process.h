#pragma once
// Runs a shell command line to its end and keeps what it printed.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tivok::test {

struct CommandOutput {
  int exit_code = -1;  // -1 when it could not start or did not exit normally
  std::string output;  // standard output (append " 2>&1" to the command for standard error too)
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace tivok::test
