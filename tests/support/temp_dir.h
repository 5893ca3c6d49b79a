#pragma once
// A fresh folder below the system's temporary folder, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tivok::test {

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tivok-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // A test's processes that are still ending (web processes, bus services) delete their own
    // files meanwhile, and remove_all stops at the first entry gone under it: go again.
    std::error_code ec;
    for (int pass = 0; pass < 100 && std::filesystem::exists(path, ec); ++pass) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A path for `name` in this test process's own folder, removed when the process ends.
inline std::string temp_file(const std::string& name) {
  static const TempDir dir;
  return (dir.path / name).string();
}

}  // namespace tivok::test
