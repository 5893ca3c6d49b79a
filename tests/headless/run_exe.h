#pragma once
// Runs the real executable with its own runtime, home and data folders; collects both streams.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace headless_test {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A fresh folder for the executable's runtime, home and data, with its models folder made;
// removed with everything in it.
struct ExeRoot {
  ExeRoot() {
    char tmpl[] = "/tmp/tivok-headless-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    path = tmpl;
    models = path / "data" / "app.tivok.derizur" / "models";
    std::filesystem::create_directories(models);
  }
  ~ExeRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ExeRoot(const ExeRoot&) = delete;
  ExeRoot& operator=(const ExeRoot&) = delete;
  std::filesystem::path path, models;
};

// A run without a display, its folders under `root`.
inline tivok::test::ChildOptions exe_options(const std::filesystem::path& root) {
  for (const char* d : {"run", "home", "data"}) std::filesystem::create_directories(root / d);
  tivok::test::ChildOptions options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.set_env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                     {"HOME", (root / "home").string()},
                     {"XDG_DATA_HOME", (root / "data").string()},
                     {"XDG_STATE_HOME", (root / "home").string()}};
  return options;
}

inline Outcome run_exe(const std::filesystem::path& root, std::vector<std::string> args) {
  tivok::test::Child child(TIVOK_APP_EXE, args, exe_options(root));
  if (!child.started()) return {};
  child.read_all();
  const int status = child.wait();
  return {status, std::move(child.out), std::move(child.err)};
}

// run_exe for a job that must end on its own: a child still running after `limit` is killed and
// `*hung` set.
inline Outcome run_exe_bounded(const std::filesystem::path& root, std::vector<std::string> args,
                               std::chrono::seconds limit, bool* hung) {
  tivok::test::Child child(TIVOK_APP_EXE, args, exe_options(root));
  *hung = false;
  if (!child.started()) return {};
  // Both streams end when the child exits; still open at the limit, it is hung.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  child.read_until([](const std::string&, const std::string&) { return false; }, limit);
  if (std::chrono::steady_clock::now() >= deadline) {
    *hung = true;
    child.signal(SIGKILL);
  }
  const int status = child.wait();
  return {status, std::move(child.out), std::move(child.err)};
}

// The lines of a text that begin with `prefix`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

}  // namespace headless_test
