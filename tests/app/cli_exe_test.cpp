// The real executable's exit status and output streams for the command-line paths that end the process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "headless/run_exe.h"

namespace {

using headless_test::Outcome;

// Each run gets private folders, so it neither touches the user's files nor hands over to a
// running instance.
Outcome run(std::vector<std::string> args) {
  const auto root = std::filesystem::temp_directory_path() / ("tivok-cli-exe-" + std::to_string(::getpid()));
  Outcome o = headless_test::run_exe(root, std::move(args));
  std::filesystem::remove_all(root);
  return o;
}

TEST(CliExecutable, HelpOnStandardOutput) {
  Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("tivok-derizur"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("--transcribe-file"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

// The OpenMP runtime's spin count, from its verbose report.
std::string spin_count(const Outcome& o) {
  const std::string key = "GOMP_SPINCOUNT = '";
  const size_t at = o.err.rfind(key);
  return at == std::string::npos ? "" : o.err.substr(at + key.size(), o.err.find('\'', at + key.size()) - at - key.size());
}

TEST(CliExecutable, WorkersWaitPassivelyUnlessTheCallerChoseWithOneImageLoad) {
  const struct {
    const char *var, *value, *spin;
  } cases[] = {
      {nullptr, nullptr, "0"},
      {"OMP_WAIT_POLICY", "active", "30000000000"},
      {"GOMP_SPINCOUNT", "1234", "1234"},
  };
  setenv("OMP_DISPLAY_ENV", "verbose", 1);
  for (const auto& c : cases) {
    unsetenv("OMP_WAIT_POLICY");
    unsetenv("GOMP_SPINCOUNT");
    if (c.var != nullptr) setenv(c.var, c.value, 1);
    Outcome o = run({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(spin_count(o), c.spin) << (c.var != nullptr ? c.var : "nothing set");
    // The runtime reports once per image load: the program is loaded once, not started again.
    size_t reports = 0;
    for (size_t at = o.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN"); at != std::string::npos;
         at = o.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN", at + 1))
      ++reports;
    EXPECT_EQ(reports, 1u) << o.err;
  }
  unsetenv("OMP_DISPLAY_ENV");
  unsetenv("OMP_WAIT_POLICY");
  unsetenv("GOMP_SPINCOUNT");
}

TEST(CliExecutable, ErrorsOnStandardErrorWithStatusTwo) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--repeat", "abc"}, {"--model", "a", "--model", "b"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find("tivok-derizur"), std::string::npos) << o.err;
  }
}

}  // namespace
