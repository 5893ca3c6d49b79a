#pragma once
// The real executable on a private desktop inside its own D-Bus session, with every folder it
// uses below one root: its environment, start, the interface transport and a window's event
// stream, its log, its tray on the session bus and its stop.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "temp_dir.h"
#include "tray_bus.h"

namespace startup_test {

// Variables for the executable: an empty value removes one.
using Env = std::vector<std::pair<std::string, std::string>>;

// {"status", "body"} of the answer to `command`, sent as `window`, or {"transport": "no answer"}.
// `ipc_info` is the file named by TIVOK_IPC_INFO. A command that waits for the user (a dialog) is
// given a longer `read_limit`.
inline nlohmann::json invoke(const std::filesystem::path& ipc_info, const std::string& command,
                             const nlohmann::json& args = nlohmann::json::object(), const std::string& window = "main",
                             std::chrono::seconds read_limit = std::chrono::seconds(120)) {
  const nlohmann::json ipc = nlohmann::json::parse(slurp(ipc_info));
  const std::string url = ipc["url"];
  httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  c.set_read_timeout(static_cast<time_t>(read_limit.count()), 0);
  auto r = c.Post("/ipc/" + command,
                  {{"Authorization", "Bearer " + ipc["token"].get<std::string>()}, {"X-Tivok-Window", window}},
                  args.dump(), "application/json");
  if (!r) return {{"transport", "no answer"}};
  return {{"status", r->status}, {"body", nlohmann::json::parse(r->body, nullptr, false)}};
}

// The executable on `desktop` with home, runtime, data, state and configuration folders below
// `root`, its transport's details in "ipc.json" there; its own pid comes back through "app.pid",
// its session bus's address through "bus".
class AppSession {
  const Desktop& desktop_;
  std::filesystem::path root_;

 public:
  AppSession(const Desktop& desktop, std::filesystem::path root) : desktop_(desktop), root_(std::move(root)) {}
  ~AppSession() { stop(); }
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  std::filesystem::path data() const { return root_ / "data" / "app.tivok.derizur"; }
  std::filesystem::path log_file() const { return root_ / "state" / "app.tivok.derizur" / "logs" / "tivok-derizur.log"; }
  std::filesystem::path ipc_file() const { return root_ / "ipc.json"; }
  // With `capture_output`, the executable's standard output and error go to this file.
  std::filesystem::path output_file() const { return root_ / "output.txt"; }
  bool capture_output = false;
  // A session bus that is there already (a test's own, with its services up before the start),
  // in place of a new one of dbus-run-session.
  std::string bus_address;

  // The stored settings the next start reads: `values` as the settings record.
  void write_settings(const nlohmann::json& values) const {
    std::filesystem::create_directories(data());
    std::ofstream(data() / "settings_store.json") << nlohmann::json{{"settings", values}}.dump(2);
  }
  // Moves a model file written elsewhere into the models folder as `name`.
  bool add_model(const std::string& written, const std::string& name) const {
    if (written.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(data() / "models", ec);
    std::filesystem::copy_file(written, data() / "models" / name, std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::remove(written);
    return !ec;
  }

  // The private desktop's variables, as a shell prefix.
  std::string env() const {
    std::string prefix;
    for (const auto& [name, value] : base_env()) prefix += name + "='" + value + "' ";
    return prefix;
  }

  // Starts `exe args...` in dbus-run-session with `env` over the desktop's variables; true once
  // its pid and the bus address are known.
  bool launch(const std::string& exe, const std::vector<std::string>& args = {}, const Env& env = {}) {
    for (const char* f : {"ipc.json", "app.pid", "bus"}) std::filesystem::remove(root_ / f);
    session = fork();
    if (session == 0) {
      for (const auto& [name, value] : base_env()) setenv(name.c_str(), value.c_str(), 1);
      setenv("TIVOK_IPC_INFO", ipc_file().c_str(), 1);
      for (const auto& [name, value] : env) value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
      const std::string bus_tmp = (root_ / "bus.tmp").string();
      std::string cmd = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + bus_tmp + "'; mv '" + bus_tmp + "' '" +
                        (root_ / "bus").string() + "'; echo $$ > '" + (root_ / "app.pid").string() + "'; exec '" +
                        exe + "'";
      for (const auto& a : args) cmd += " '" + a + "'";
      if (capture_output) cmd += " >'" + output_file().string() + "' 2>&1";
      if (!bus_address.empty()) {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
        execlp("sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      }
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (session < 0) return false;
    if (!eventually([&] { return !slurp(root_ / "app.pid").empty() && std::filesystem::exists(root_ / "bus"); }))
      return false;
    app = std::stoi(slurp(root_ / "app.pid"));
    // The executable is not our child: once it has ended its pid may name another process, so
    // signals go through a handle on this very process.
    app_fd_ = static_cast<int>(syscall(SYS_pidfd_open, app, 0));
    return true;
  }
  // kill(2) for the executable: 0, or -1 once it has ended.
  int signal(int sig) const {
    if (app_fd_ < 0) return -1;
    return static_cast<int>(syscall(SYS_pidfd_send_signal, app_fd_, sig, nullptr, 0));
  }
  // Signals the executable and waits for its session: the exit status, or 128 + the signal.
  int stop(int sig = SIGTERM) {
    if (session <= 0) return -1;
    if (app_fd_ < 0 || signal(sig) != 0) kill(session, sig);
    return wait();
  }
  // Waits for the session to end by itself: the exit status, or 128 + the signal.
  int wait() {
    if (session <= 0) return -1;
    int status = 0;
    const bool reaped = waitpid(session, &status, 0) == session;
    forget();
    if (!reaped) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit status once the session ended, without waiting.
  std::optional<int> exited() {
    if (session <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(session, &status, WNOHANG) != session) return std::nullopt;
    forget();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool alive() const { return signal(0) == 0; }

  // How often the log holds `text`.
  size_t count_logged(const std::string& text) const {
    const std::string log = slurp(log_file());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool logged(const std::string& text, size_t times = 1) const { return count_logged(text) >= times; }
  bool listens() const { return !slurp(ipc_file()).empty(); }
  // Waits for the main window and the transport.
  bool shown() const { return eventually([&] { return logged("Main window shown"); }) && eventually([&] { return listens(); }); }

  // A command through the interface transport: {"status", "body"}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                        const std::string& window = "main",
                        std::chrono::seconds read_limit = std::chrono::seconds(120)) const {
    return startup_test::invoke(ipc_file(), command, args, window, read_limit);
  }

  pid_t session = -1, app = -1;

 private:
  void forget() {
    session = app = -1;
    if (app_fd_ >= 0) close(app_fd_);
    app_fd_ = -1;
  }
  int app_fd_ = -1;

 public:
  TrayBus tray{root_ / "bus"};

 private:
  Env base_env() const {
    return {{"DISPLAY", desktop_.display},
            {"HOME", root_.string()},
            {"XDG_RUNTIME_DIR", root_.string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
  }
};

// The event stream of one window of a running executable, read on a thread of its own from the
// moment the server says it is connected; every event but the microphone level is kept.
class WindowEvents {
 public:
  WindowEvents(const AppSession& app, const std::string& window) {
    const nlohmann::json ipc = nlohmann::json::parse(slurp(app.ipc_file()));
    const std::string url = ipc["url"];
    client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    client_->set_read_timeout(3600, 0);
    reader_ = std::thread([this, token = ipc["token"].get<std::string>(), window] {
      std::string pending;
      client_->Get("/ipc/events?window=" + window, {{"Authorization", "Bearer " + token}},
                   [&](const char* bytes, size_t n) {
                     pending.append(bytes, n);
                     std::lock_guard lock(mu_);
                     if (pending.find(": connected") != std::string::npos) connected_ = true;
                     for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                       const std::string line = pending.substr(0, nl);
                       if (line.rfind("data:", 0) != 0) continue;
                       nlohmann::json e = nlohmann::json::parse(line.substr(5), nullptr, false);
                       if (e.is_discarded() || e["event"] == "mic-level") continue;
                       events_.push_back(std::move(e));
                     }
                     cv_.notify_all();
                     return !stopping_;
                   });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connected_ || ended_; });
  }
  ~WindowEvents() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    client_->stop();  // ends a read that is waiting for the next event
    reader_.join();
  }
  WindowEvents(const WindowEvents&) = delete;
  WindowEvents& operator=(const WindowEvents&) = delete;

  bool connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // The events so far as "name" or "name:payload" where the payload is a text.
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      out.push_back(e["event"].get<std::string>() + (e["payload"].is_string() ? ":" + e["payload"].get<std::string>() : ""));
    return out;
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool connected_ = false, ended_ = false, stopping_ = false;
  std::thread reader_;
};

}  // namespace startup_test
