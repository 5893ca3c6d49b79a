#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "allocator_arenas.h"
#include "cli.h"
#include "lib.h"
#include "shell/deep_link.h"

namespace {

char* find_in_environment(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

bool openmp_wait_chosen() {
  return find_in_environment("OMP_WAIT_POLICY") != nullptr || find_in_environment("GOMP_SPINCOUNT") != nullptr;
}

}  // namespace

// The speech engine's OpenMP workers meet at a barrier after every operation and by default spin
// there for a long while: next to other busy processes a descheduled worker makes the rest burn
// the time it needs, and a transcription slows down many times over. The runtime reads its wait
// policy once, while it is loaded and before any code of this program runs, so this program's
// lookup of the environment answers "passive" for it unless the caller chose a policy or a spin
// count. Every other name is looked up as the C library does.
extern "C" char* getenv(const char* name) noexcept {
  char* value = find_in_environment(name);
  if (value == nullptr && std::strcmp(name, "OMP_WAIT_POLICY") == 0 && !openmp_wait_chosen())
    return const_cast<char*>("passive");
  return value;
}

extern "C" char* secure_getenv(const char* name) noexcept { return ::getauxval(AT_SECURE) != 0 ? nullptr : getenv(name); }

int main(int argc, char** argv) {
  tivok::cap_allocator_arenas();
  // From here on the environment holds the policy itself, for the programs this one starts.
  if (!openmp_wait_chosen()) ::setenv("OMP_WAIT_POLICY", "passive", 0);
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
