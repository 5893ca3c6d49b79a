#pragma once
// Start at login, or not, as the setting says. The login item is the user's XDG autostart entry,
// read and changed through a small service with the status values of a login-item service; the
// legacy per-user launch-agent file of older builds is removed on every call. Without the service
// the framework's autostart plugin does the work.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace fw {
class App;
class Autostart;
}  // namespace fw

namespace tivok {

enum class LoginItemStatus : int { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() = 0;
  virtual fw::Result<void> register_item() = 0;
  virtual fw::Result<void> unregister_item() = 0;
};

// The XDG autostart entry as a login item: absent is not registered; present but switched off by
// the session (Hidden=true, X-GNOME-Autostart-enabled=false) waits for the user's approval;
// present otherwise is enabled; not found when the executable it would start is gone.
std::shared_ptr<LoginItemService> xdg_login_item(std::shared_ptr<fw::Autostart> entry,
                                                 std::filesystem::path executable);

// Managed state: the login-item service of this run; absent: use the autostart plugin.
struct LoginItems {
  std::shared_ptr<LoginItemService> service;
};

struct AutostartEnv {
  LoginItemService* service = nullptr;  // null: no login-item service
  fw::Autostart* plugin = nullptr;
  std::optional<std::filesystem::path> home;  // the user's home folder, when known
  std::string bundle_id;
};
void apply_autostart_with(const AutostartEnv& env, bool enabled);

// Every failure is logged as a warning; nothing is returned.
void apply_autostart(fw::App& app, bool enabled);

}  // namespace tivok
