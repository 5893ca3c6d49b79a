#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "lib.h"
#include "shell/deep_link.h"

namespace {

// The speech engine's OpenMP workers meet at a barrier after every operation and by default spin
// there for a long while: next to other busy processes a descheduled worker makes the rest burn
// the time it needs, and a transcription slows down many times over. The runtime reads its wait
// policy once, before main, so the process starts itself again with passive waiting; a policy or
// spin count the caller set stays, and a failed restart carries on as it is.
void restart_with_passive_openmp_wait(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  setenv("OMP_WAIT_POLICY", "passive", 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  restart_with_passive_openmp_wait(argv);
  // Links the desktop hands over as arguments are run events, not options.
  const std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> options = tivok::without_deep_links(all);
  std::vector<const char*> option_ptrs;
  for (const auto& o : options) option_ptrs.push_back(o.c_str());
  auto parsed = tivok::parse_cli(static_cast<int>(option_ptrs.size()), option_ptrs.data());
  if (auto* exit = std::get_if<tivok::CliExit>(&parsed)) {
    std::fputs(exit->message.c_str(), exit->to_stdout() ? stdout : stderr);
    return exit->code;
  }
  return tivok::run_app(std::get<tivok::CliArgs>(std::move(parsed)), std::vector<std::string>(argv + 1, argv + argc));
}
