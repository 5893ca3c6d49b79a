// The library the web processes preload, in a program that is not WebKit's: it changes nothing
// there but LD_PRELOAD, from which it takes itself out so that what the program starts does not
// load it again; the caller's own entries stay, in their order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// What `sh` started with LD_PRELOAD set to `preload` sees in its own LD_PRELOAD ("unset" when it
// has none), and its exit status.
std::pair<int, std::string> preload_seen_by_sh(const std::string& preload) {
  const std::string cmd = "LD_PRELOAD='" + preload + "' /bin/sh -c 'printf %s \"${LD_PRELOAD-unset}\"' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  std::array<char, 256> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  return {pclose(p), out};
}

// The file of the loaded library that defines `symbol`.
std::string library_of(const char* symbol) {
  Dl_info info{};
  void* at = dlsym(RTLD_DEFAULT, symbol);
  return at && dladdr(at, &info) && info.dli_fname ? info.dli_fname : "";
}

TEST(WebProcessLibrary, TakesItselfOutOfThePreloadListAndKeepsTheRest) {
  const std::string self = TIVOK_WEB_PROCESS_LIBRARY;
  const std::string m = library_of("cbrt"), c = library_of("fputs");
  ASSERT_EQ(m.find('/'), 0u) << m;
  ASSERT_EQ(c.find('/'), 0u) << c;
  struct Case {
    std::string preload, seen;
  } cases[] = {
      {self, "unset"},
      {self + ":" + m, m},
      {m + ":" + self, m},
      {c + " " + self + ":" + m, c + ":" + m},  // the loader also splits at spaces
      {m, m},                                   // not there: nothing changes
  };
  for (const auto& c : cases) {
    const auto [status, seen] = preload_seen_by_sh(c.preload);
    EXPECT_EQ(status, 0) << c.preload;
    EXPECT_EQ(seen, c.seen) << c.preload;
  }
}

}  // namespace
