#pragma once
// The real executable on a private desktop inside its own D-Bus session, with every folder it
// uses below one root: its environment, start, the interface transport, its log and its stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "temp_dir.h"
#include "tray_bus.h"

namespace startup_test {

class BusAppSession {
  const Desktop& desktop_;
  std::filesystem::path root_;
  std::string extra_env_;

 public:
  BusAppSession(const Desktop& desktop, std::filesystem::path root) : desktop_(desktop), root_(std::move(root)) {}
  ~BusAppSession() { stop(); }

  std::filesystem::path data() const { return root_ / "data" / "app.tivok.derizur"; }
  std::filesystem::path log_file() const { return root_ / "state" / "app.tivok.derizur" / "logs" / "tivok-derizur.log"; }

  // The environment of the private desktop, as a shell prefix; `extra` is added as it stands.
  std::string env(const std::string& extra = "") const {
    return "DISPLAY=" + desktop_.display + " HOME='" + root_.string() + "' XDG_RUNTIME_DIR='" + root_.string() +
           "' XDG_DATA_HOME='" + (root_ / "data").string() + "' XDG_STATE_HOME='" + (root_ / "state").string() +
           "' XDG_CONFIG_HOME='" + (root_ / "config").string() + "' WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 " + extra;
  }

  // Starts `exe --debug` in dbus-run-session, telling it where to write its transport's address;
  // true once its pid and the bus address are known.
  bool launch(const std::string& exe, const std::string& extra_env = "") {
    extra_env_ = extra_env;
    session = fork();
    if (session == 0) {
      const std::string bus_tmp = (root_ / "bus.tmp").string();
      std::string cmd = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + bus_tmp + "'; mv '" + bus_tmp + "' '" +
                        (root_ / "bus").string() + "'; echo $$ > '" + (root_ / "app.pid").string() + "'; exec env " +
                        env("TIVOK_IPC_INFO='" + (root_ / "ipc.json").string() + "' " + extra_env_) + "'" + exe +
                        "' --debug";
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!eventually([&] { return !slurp(root_ / "app.pid").empty() && std::filesystem::exists(root_ / "bus"); }))
      return false;
    app = std::stoi(slurp(root_ / "app.pid"));
    return true;
  }
  // Sends SIGTERM and waits; the exit code, or 128 + the signal.
  int stop() {
    if (session <= 0) return -1;
    if (app > 0) kill(app, SIGTERM);
    int status = 0;
    waitpid(session, &status, 0);
    session = app = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool logged(const std::string& text) const { return slurp(log_file()).find(text) != std::string::npos; }
  bool listens() const { return !slurp(root_ / "ipc.json").empty(); }

  // A command through the interface transport as the main window: {"status", "body"}. A command
  // that waits for the user (a dialog) is given a longer `read_limit`.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::seconds read_limit = std::chrono::seconds(60)) const {
    nlohmann::json ipc = nlohmann::json::parse(slurp(root_ / "ipc.json"));
    const std::string url = ipc["url"];
    httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    c.set_read_timeout(static_cast<time_t>(read_limit.count()), 0);
    auto r = c.Post("/ipc/" + command,
                    {{"Authorization", "Bearer " + ipc["token"].get<std::string>()}, {"X-Tivok-Window", "main"}},
                    args.dump(), "application/json");
    if (!r) return {{"transport", "no answer"}};
    return {{"status", r->status}, {"body", nlohmann::json::parse(r->body, nullptr, false)}};
  }

  pid_t session = -1, app = -1;
  TrayBus tray{root_ / "bus"};
};

}  // namespace startup_test
