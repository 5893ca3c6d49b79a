/*
 * Registers the commands that deal with the system around the app: opening its folders, asking for
 * an update check, arming key synthesis and shortcuts, and asking what the machine offers. The
 * folder commands first work out a path and then share open_folder, each with its own failure
 * text. What the handlers need from the environment struct is copied into them at registration,
 * because they run after that call has ended.
 */
#include "commands/shell_commands.h"

#include <fstream>
#include <system_error>

#include "apple_intelligence/apple_intelligence.h"
#include "base/log.h"
#include "commands/command_kit.h"
#include "input/key_synthesis.h"
#include "input/key_synth_handle.h"
#include "fw/app.h"
#include "fw/services.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "shortcut/arming.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/secure_input_fallback.h"
#include "utils/child_process.h"
#include "log_target.h"

namespace tivok {
namespace {

using namespace cmd;
namespace fs = std::filesystem;

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands");

fw::Result<fs::path> log_dir() {
  // A portable data folder takes precedence: with one at /p the logs are in /p/logs, and the usual
  // place is not asked for.
  if (auto portable = portable_data_dir()) return *portable / "logs";
  return app_log_dir();
}

// Puts `failed_text` in front of either failure, so the user reads which folder could not be
// opened and why.
Result<CommandValue> open_folder(fw::App& app, const fs::path& folder, const char* failed_text) {
  auto opener = app.try_state<fw::Opener>();
  if (!opener) return fw::err("{}: {}", failed_text, "no opener is available");
  if (auto r = opener->open_path(folder); !r) return fw::err("{}: {}", failed_text, r.error());
  return nlohmann::json(nullptr);
}

}  // namespace

// Looks for the machine's own battery among the entries of `dir`. An entry of type "Battery"
// without a scope gives true; "Mains" alone gives false. A folder that cannot be read is an error,
// not a "no".
fw::Result<bool> is_laptop_at(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fw::err("{}", ec.message());
  for (const auto& entry : it) {
    std::ifstream type(entry.path() / "type");
    std::string value;
    // Reading with >> drops the trailing newline, so the comparison is exact; an entry without a
    // readable "type" is passed over.
    if (type >> value && value == "Battery") {
      // A peripheral's battery (a mouse) has scope "Device"; the machine's own has none or "System".
      std::ifstream scope(entry.path() / "scope");
      std::string s;
      // A missing or empty scope makes the read fail and counts as the machine's own battery;
      // "Device" moves on to the next entry.
      if (!(scope >> s) || s != "Device") return true;
    }
  }
  return false;
}

void register_shell_commands(fw::App& app, ShellCommandsEnv env) {
  auto& c = app.commands();
  c.add("trigger_update_check", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const AppSettings s = load_settings(call.app());
    // The command only emits the request and succeeds either way, so a page cannot tell from the
    // reply whether checks are switched off.
    if (s.update_checks_enabled && !updater_disabled()) call.app().emit("check-for-updates", nullptr);
    return nlohmann::json(nullptr);
  });
  c.add("open_recordings_folder", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    auto dir = app_data_dir();
    if (!dir) return fw::err("Failed to get app data directory: {}", dir.error());
    return open_folder(call.app(), *dir / "recordings", "Failed to open recordings folder");
  });
  c.add("open_log_dir", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    auto dir = log_dir();
    if (!dir) return fw::err("Failed to get log directory: {}", dir.error());
    return open_folder(call.app(), *dir, "Failed to open log directory");
  });
  c.add("open_app_data_dir", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    auto dir = app_data_dir();
    if (!dir) return fw::err("Failed to get app data directory: {}", dir.error());
    return open_folder(call.app(), *dir, "Failed to open app data directory");
  });
  c.add("check_apple_intelligence_available", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    // The leading :: names the function outside this namespace; only a return of 1 counts as
    // available.
    return nlohmann::json(::is_apple_intelligence_available() == 1);
  });
  c.add("initialize_key_synthesis", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    FW_TRY(arm_key_synthesis(call.app()));
    return nlohmann::json(nullptr);
  });
  c.add("initialize_shortcuts", Mode::Sync, [backends = env.shortcuts](CommandCall& call) -> Result<CommandValue> {
    arm_shortcuts(call.app(), backends);
    return nlohmann::json(nullptr);
  });
  // The X server asks no permission of an input client, so there is no entry to reset.
  c.add("reset_accessibility_permission", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    return fw::err("Linux has no accessibility permission to reset: the shortcuts and the paste need none");
  });
  // The folder comes from the environment struct, so the probe can be pointed at another
  // directory.
  c.add("is_laptop", Mode::Sync, [dir = env.power_supply_dir](CommandCall&) -> Result<CommandValue> {
    auto r = is_laptop_at(dir);
    if (!r) return fw::err("{}", r.error());
    return nlohmann::json(*r);
  });
}

}  // namespace tivok
