#pragma once
// The real executable without a display, at home in a folder, serving the interface
// (TIVOK_APP_EXE names it).
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "support/process.h"

namespace tivok::test {

struct HeadlessApp {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string token;

  // False when it ended before it listened, or did not listen within two minutes.
  bool start(const std::filesystem::path& dir, ChildOptions options = {}) {
    const std::filesystem::path info = dir / "ipc.json";
    std::filesystem::remove(info);
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_DATA_HOME"};
    options.set_env = {{"TIVOK_IPC_INFO", info.string()}, {"HOME", dir.string()}, {"XDG_RUNTIME_DIR", dir.string()}};
    child = std::make_unique<Child>(TIVOK_APP_EXE, std::vector<std::string>{}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    nlohmann::json ipc;
    while (!(ipc.is_object() && ipc.contains("token"))) {
      if (child->exited() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(info);
      ipc = in ? nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false) : nlohmann::json();
    }
    const std::string url = ipc["url"];
    port = std::stoi(url.substr(url.rfind(':') + 1));
    token = ipc["token"];
    return true;
  }
  // {status, body} of a command from the main window; status 0 when nothing answered.
  std::pair<int, nlohmann::json> invoke(const std::string& command, const nlohmann::json& args) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    auto r = c.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}, {"X-Tivok-Window", "main"}},
                    args.dump(), "application/json");
    if (!r) return {0, nlohmann::json()};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }
  // The exit status, or 128 + the signal that ended it.
  int wait() { return child->wait(); }
  void signal(int sig) { child->signal(sig); }
  int stop() {
    signal(SIGTERM);
    return wait();
  }
};

}  // namespace tivok::test
