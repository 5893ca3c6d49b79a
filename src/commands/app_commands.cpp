#include "utils/action_hooks.h"
#include "commands/command_kit.h"
#include "shell/main_window.h"
#include "commands/app_commands.h"

#include "logging.h"
#include "settings/data_dir.h"
#include "settings/defaults.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"

namespace tivok {
namespace {

using namespace cmd;

uint8_t file_log_level(LogLevel level) { return static_cast<uint8_t>(5 - static_cast<int>(level)); }

}  // namespace

void register_app_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("show_main_window_command", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    show_main_window(call.app());
    return nlohmann::json(nullptr);
  });
  c.add("cancel_operation", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    send_cancel(call.app(), true);
    return nlohmann::json(nullptr);
  });
  c.add("is_portable", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    return nlohmann::json(portable_data_dir().has_value());
  });
  c.add("is_update_checks_locked", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    return nlohmann::json(updater_disabled());
  });
  c.add("get_app_dir_path", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    auto dir = app_data_dir();
    if (!dir) return fw::err("Failed to get app data directory: {}", dir.error());
    return nlohmann::json(dir->string());
  });
  c.add("get_app_settings", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    // Only the main window's settings page sees the API keys, those known so far: no window waits
    // for the keyring.
    if (call.window() == "main") return fw::RawJson{load_settings_for_page(call.app()).write_json()};
    AppSettings s = load_settings(call.app());  // the same record, every key blank
    for (const auto& p : s.post_process_providers) s.post_process_api_keys.keys.emplace(p.id, "");
    return fw::RawJson{s.write_json()};
  });
  c.add("get_default_settings", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    return fw::RawJson{get_default_settings().write_json()};
  });
  c.add("get_log_dir_path", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    auto dir = app_log_dir();
    if (!dir) return fw::err("Failed to get log directory: {}", dir.error());
    return nlohmann::json(dir->string());
  });
  c.add("set_log_level", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const LogLevel level = call.arg<LogLevel>("level");
    FILE_LOG_LEVEL.store(file_log_level(level));
    return save_settings(call, [&](AppSettings& s) { s.log_level = level; });
  });
  c.add("update_screen_context", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const bool enabled = call.arg<bool>("enabled");
    return save_settings(call, [&](AppSettings& s) { s.screen_context = enabled; });
  });
}

}  // namespace tivok
