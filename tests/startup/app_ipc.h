#pragma once
// A command to the running executable through its IPC server, as a window sends it.
#include <httplib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "startup/desktop_session.h"

namespace startup_test {

// {"status", "body"} of the answer, or {"transport": "no answer"}. `ipc_info` is the file named by
// TIVOK_IPC_INFO.
inline nlohmann::json invoke(const std::filesystem::path& ipc_info, const std::string& command,
                             const nlohmann::json& args = nlohmann::json::object(), const std::string& window = "main") {
  const nlohmann::json ipc = nlohmann::json::parse(slurp(ipc_info));
  const std::string url = ipc["url"];
  httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  c.set_read_timeout(120, 0);
  auto r = c.Post("/ipc/" + command,
                  {{"Authorization", "Bearer " + ipc["token"].get<std::string>()}, {"X-Tivok-Window", window}},
                  args.dump(), "application/json");
  if (!r) return {{"transport", "no answer"}};
  return {{"status", r->status}, {"body", nlohmann::json::parse(r->body, nullptr, false)}};
}

}  // namespace startup_test
