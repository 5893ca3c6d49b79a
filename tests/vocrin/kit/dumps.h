#pragma once
// What the dump tests (their own test entries set VOCRIN_DUMP_DIR) share.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace vocrin_kit {

// The folder VOCRIN_DUMP_DIR names, emptied and made again; empty when the variable is unset or
// empty (the test then skips).
inline std::string fresh_dump_dir() {
  const char* dir = std::getenv("VOCRIN_DUMP_DIR");
  if (dir == nullptr || dir[0] == '\0') return {};
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A decoder script of twelve distinct letters, 'A' after `first` and `end` after 'L': the step that
// made each one is known from its argmax.
inline std::map<int32_t, int32_t> twelve_letters(int32_t first, int32_t end) {
  std::map<int32_t, int32_t> script;
  script[first] = 'A';
  for (int32_t c = 'A'; c < 'L'; ++c) script[c] = c + 1;
  script['L'] = end;
  return script;
}

}  // namespace vocrin_kit
