#pragma once
// Desktop services behind the framework's plugin slots, each registered as managed state by its
// plugin: OS information, process control, opening links and folders, notifications, the
// clipboard and launching at login.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fw/clipboard.h"
#include "fw/plugin.h"
#include "base/result.h"

namespace fw {

class App;

struct OsInfo {
  std::string platform = "linux";
  std::string version;  // kernel release
  std::string arch;     // machine, e.g. x86_64
  std::string hostname;
};
OsInfo read_os_info();

class ProcessControl {
 public:
  explicit ProcessControl(App& app) : app_(app) {}
  // Ends the event loop; the process exits with `code` once the loop returns.
  void exit(int code);
  // Replaces the process with a fresh start of the same executable and arguments.
  Result<void> restart(const std::vector<std::string>& argv);
  // Ends the event loop like exit(0) and marks the end as a restart, so that the caller starts
  // again once its clean exit is done.
  void request_restart();
  bool restart_requested() const { return restart_requested_; }

 private:
  App& app_;
  std::atomic<bool> restart_requested_{false};
};

// Hands links and paths to the desktop's default handler (xdg-open), never through a shell.
class Opener {
 public:
  explicit Opener(std::string program = "xdg-open") : program_(std::move(program)) {}
  // http, https, mailto and tel links only.
  Result<void> open_url(const std::string& url) const;
  // An existing file or folder.
  Result<void> open_path(const std::filesystem::path& path) const;

 private:
  Result<void> run(const std::string& arg) const;
  std::string program_;
};

// Desktop notifications through libnotify.
class Notifier {
 public:
  explicit Notifier(std::string app_name);
  ~Notifier();
  Result<void> show(const std::string& title, const std::string& body) const;

 private:
  bool initialised_ = false;
};

// Launch at login through an XDG autostart entry.
class Autostart {
 public:
  // `config_home` is $XDG_CONFIG_HOME (or ~/.config); `exec` the executable to start.
  Autostart(std::filesystem::path config_home, std::string app_id, std::string app_name, std::filesystem::path exec);
  static Autostart for_current_user(std::string app_id, std::string app_name);
  Result<void> enable() const;
  Result<void> disable() const;
  bool is_enabled() const;
  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path config_home_;
  std::string app_id_, app_name_;
  std::filesystem::path exec_;
};

// "app:version" for the pages: the application's version text.
void register_app_operations(App& app, std::string version);

// "window:is_visible" and "window:is_focused" without a display: the page is then shown by a
// browser the application does not see, so it counts as the visible, focused window.
void register_page_only_window_operations(App& app);

// Plugins that register the services above as managed state (the process plugin adds
// "process:restart", the opener "opener:open_url").
std::unique_ptr<Plugin> make_os_plugin();
std::unique_ptr<Plugin> make_process_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_notification_plugin(std::string app_name);
// Needs a display; without one the slot reports itself unavailable.
std::unique_ptr<Plugin> make_clipboard_plugin(bool display);
std::unique_ptr<Plugin> make_autostart_plugin(std::string app_id, std::string app_name);

}  // namespace fw
