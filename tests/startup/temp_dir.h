#pragma once
// The start-up tests' names for the shared test helpers: a fresh folder per test, and a shell
// helper for the fixture tools (sqlite3, sox).
#include <string>
#include <utility>

#include "support/process.h"
#include "support/temp_dir.h"

namespace startup_test {

using tivok::test::TempDir;

// Runs a shell command; its status and its standard output, trimmed of the final line breaks.
inline std::pair<int, std::string> sh(const std::string& command) {
  auto r = tivok::test::run_command(command);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return {r.exit_code, std::move(r.output)};
}

}  // namespace startup_test
