/*
 * Brings the login item in line with the wanted on/off state. The entry point collects the
 * service, the plugin and the home folder from the application into an environment struct, and the
 * function that takes this struct decides from the item's current status whether to register,
 * unregister or do nothing. Failures end as log lines, so a start never stops here.
 */
#include "shell/autostart.h"

#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "fw/app.h"
#include "fw/services.h"
#include "log_target.h"
#include "settings/data_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = TIVOK_LOG_ROOT;

class XdgLoginItem final : public LoginItemService {
 public:
  XdgLoginItem(std::shared_ptr<fw::Autostart> entry, fs::path exe) : entry_(std::move(entry)), exe_(std::move(exe)) {}

  LoginItemStatus status() override {
    std::error_code ec;
    // The executable is looked at before the entry, so a leftover entry for a missing program
    // reports NotFound, not Enabled. A lookup error counts as missing.
    if (exe_.empty() || !fs::exists(exe_, ec)) return LoginItemStatus::NotFound;
    std::ifstream in(entry_->entry_path());
    if (!in) return LoginItemStatus::NotRegistered;
    for (std::string line; std::getline(in, line);) {
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return LoginItemStatus::RequiresApproval;
    }
    return LoginItemStatus::Enabled;
  }
  fw::Result<void> register_item() override { return entry_->enable(); }
  fw::Result<void> unregister_item() override { return entry_->disable(); }

 private:
  std::shared_ptr<fw::Autostart> entry_;
  fs::path exe_;
};

void remove_legacy_agent(const AutostartEnv& env) {
  if (!env.home) return;
  const fs::path agent = *env.home / "Library" / "LaunchAgents" / (env.bundle_id + ".plist");
  std::error_code ec;
  // For a file that is not there, remove returns false and leaves the error clear, so the usual
  // case logs nothing.
  if (fs::remove(agent, ec)) {
    fw::log::info(kLog, "Removed legacy autostart launch agent {}", agent.string());
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    fw::log::warn(kLog, "Failed to remove legacy launch agent {}: {}", agent.string(), ec.message());
  }
}

}  // namespace

std::shared_ptr<LoginItemService> xdg_login_item(std::shared_ptr<fw::Autostart> entry, fs::path executable) {
  return std::make_shared<XdgLoginItem>(std::move(entry), std::move(executable));
}

void apply_autostart_with(const AutostartEnv& env, bool enabled) {
  if (!env.service) {
    auto r = !env.plugin ? fw::Result<void>(fw::err("the autostart service is not available"))
                         : (enabled ? env.plugin->enable() : env.plugin->disable());
    if (!r) fw::log::warn(kLog, "Failed to apply autostart setting (enabled={}): {}", enabled, r.error());
    return;
  }
  remove_legacy_agent(env);
  const LoginItemStatus status = env.service->status();
  if (enabled) {
    // Enabled is the one status that needs no work; an entry the session switched off is
    // registered again.
    if (status == LoginItemStatus::Enabled) return;
    if (auto r = env.service->register_item(); !r)
      fw::log::warn(kLog, "Failed to register login item: {}", r.error());
    else
      fw::log::info(kLog, "Registered login item via SMAppService");
    return;
  }
  // An entry that is switched off still exists as a file, so it is removed like an enabled one.
  if (status != LoginItemStatus::Enabled && status != LoginItemStatus::RequiresApproval) return;
  if (auto r = env.service->unregister_item(); !r)
    fw::log::warn(kLog, "Failed to unregister login item: {}", r.error());
  else
    fw::log::info(kLog, "Unregistered login item via SMAppService");
}

void apply_autostart(fw::App& app, bool enabled) {
  AutostartEnv env;
  auto items = app.try_state<LoginItems>();
  // The environment carries raw pointers; the local handles keep both objects alive until the call
  // below has returned.
  env.service = items ? items->service.get() : nullptr;
  auto plugin = app.try_state<fw::Autostart>();
  env.plugin = plugin.get();
  // An empty HOME counts as unknown: joined to the folder names it would give a path relative to
  // the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) env.home = fs::path(home);
  env.bundle_id = kAppIdentifier;
  apply_autostart_with(env, enabled);
}

}  // namespace tivok
