#pragma once
// What the dump tests (their own test entries set VOCRIN_DUMP_DIR) share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kit/kit.h"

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

// A dump a run must write: its name, its number of values and the stage its .json names.
struct DumpFile {
  std::string name;
  size_t count;
  std::string stage;
};

// Each file is in `dir` with that many values and that stage.
inline void expect_dumps(const std::string& dir, const std::vector<DumpFile>& files) {
  const std::filesystem::path d(dir);
  for (const DumpFile& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(std::filesystem::exists(d / (f.name + ".f32")));
    EXPECT_EQ(read_f32((d / (f.name + ".f32")).string()).size(), f.count);
    std::ifstream in(d / (f.name + ".json"), std::ios::binary);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"stage\": \"" + f.stage + "\""), std::string::npos) << json;
  }
}

// The number of "dec.logits_raw.gen*" dumps in `dir`.
inline int step_dumps(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("dec.logits_raw.gen", 0) == 0 && e.path().extension() == ".f32") ++n;
  return n;
}

}  // namespace vocrin_kit
