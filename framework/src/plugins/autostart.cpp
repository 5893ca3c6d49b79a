#include <cstdlib>

#include "base/file_write.h"
#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
namespace fs = std::filesystem;
using plugins_detail::ServicePlugin;

using plugins_detail::exe_path;

namespace {

// Desktop-entry quoting of one argument of Exec.
std::string desktop_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Autostart::Autostart(fs::path config_home, std::string app_id, std::string app_name, fs::path exec)
    : config_home_(std::move(config_home)), app_id_(std::move(app_id)), app_name_(std::move(app_name)),
      exec_(std::move(exec)) {}

Autostart Autostart::for_current_user(std::string app_id, std::string app_name) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path config = (xdg && *xdg == '/') ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".config";
  return Autostart(config, std::move(app_id), std::move(app_name), exe_path());
}

fs::path Autostart::entry_path() const { return config_home_ / "autostart" / (app_id_ + ".desktop"); }

// The entry runs code at the next login: nobody else may change it, whatever the umask.
Result<void> Autostart::enable() const {
  FW_TRY(create_dirs(entry_path().parent_path(), 0700));
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + app_name_ + "\nExec=" +
                            desktop_quote(exec_.string()) + "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  return write_file_atomically(entry_path(), entry, 0644);
}

Result<void> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) return err("cannot remove {}: {}", entry_path().string(), ec.message());
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::exists(entry_path(), ec);
}

std::unique_ptr<Plugin> make_autostart_plugin(std::string app_id, std::string app_name) {
  return std::make_unique<ServicePlugin>("autostart", [app_id, app_name](App& app) -> Result<void> {
    app.manage(std::make_shared<Autostart>(Autostart::for_current_user(app_id, app_name)));
    return {};
  });
}

}  // namespace fw
