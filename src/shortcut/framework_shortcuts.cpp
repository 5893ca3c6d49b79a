#include "shortcut/framework_shortcuts.h"

#include <algorithm>

#include "utils/action_hooks.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "fw/app.h"
#include "fw/global_shortcut.h"
#include "kelvo_keys/keyboard_listener.h"
#include "platform/key_events.h"
#include "settings/defaults.h"
#include "settings/debug_text.h"
#include "settings/store.h"
#include "shortcut/refusals.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut::framework");

fw::Result<std::shared_ptr<fw::GlobalShortcut>> plugin_of(fw::App& app) {
  auto plugin = app.try_state<fw::GlobalShortcut>();
  if (!plugin) return fw::err("the global-shortcut plugin is not available");
  return plugin;
}

// Why a chord could not be grabbed; one another client holds is named as this desktop names it.
std::string refusal(const std::string& text, const std::string& error) {
  if (error != platform::keys::kChordHeldElsewhere) return error;
  auto hotkey = kelvo::parse_hotkey(text);
  if (!hotkey) return error;
  return kelvo::HotkeyError{kelvo::HotkeyErrorKind::HeldElsewhere, kelvo::desktop_chord_name(hotkey.value()), {}}
      .message();
}

}  // namespace

fw::Result<void> validate_shortcut_for_plugin(const std::string& text) {
  if (fw::trim_unicode_space(text).empty()) return fw::err("Shortcut cannot be empty");
  static const char* kModifierWords[] = {"alt",   "cmd",    "win",     "ctrl",    "meta",   "shift",
                                         "super", "option", "control", "command", "windows"};
  bool only_modifiers = true;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string part = fw::ascii_lower(fw::trim_unicode_space(
        std::string_view(text).substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
    if (part == "fn" || part == "function")
      return fw::err("The Fn key is not supported by the framework's global shortcuts; use the own key monitor");
    if (std::find(std::begin(kModifierWords), std::end(kModifierWords), part) == std::end(kModifierWords))
      only_modifiers = false;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (only_modifiers)
    return fw::err("A shortcut of the framework's global shortcuts must include a main key (letter, number, F-key, "
                   "etc.) in addition to modifiers");
  if (auto parsed = fw::parse_shortcut(text); !parsed)
    return fw::err("Failed to parse shortcut '{}': {}", text, parsed.error());
  return {};
}

fw::Result<void> register_plugin_shortcut(fw::App& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (auto v = validate_shortcut_for_plugin(text); !v) {
    fw::log::warn(kLog, "register_plugin_shortcut validation error for '{}': {}", text, v.error());
    return v;
  }
  auto parsed = fw::parse_shortcut(text);
  if (!parsed) {
    const std::string message = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error());
    fw::log::error(kLog, "register_plugin_shortcut parse error: {}", message);
    return fw::err(message);
  }
  auto plugin = plugin_of(app);
  if (!plugin) {
    const std::string message = fmt::format("Couldn't register shortcut '{}': {}", text, plugin.error());
    fw::log::error(kLog, "register_plugin_shortcut registration error: {}", message);
    return fw::err(message);
  }
  if ((*plugin)->is_registered(*parsed)) {
    const std::string message = fmt::format("Shortcut '{}' is already in use", text);
    fw::log::warn(kLog, "register_plugin_shortcut duplicate: {}", message);
    return fw::err(message);
  }
  const fw::Shortcut registered = *parsed;
  auto r = (*plugin)->register_shortcut(
      registered, [id = binding.id, registered](fw::App& a, const fw::Shortcut& fired, fw::ShortcutState state) {
        global_shortcut_callback(a, id, registered, fired, state);
      });
  if (!r) {
    const std::string message = fmt::format("Couldn't register shortcut '{}': {}", text, refusal(text, r.error()));
    fw::log::error(kLog, "register_plugin_shortcut registration error: {}", message);
    return fw::err(message);
  }
  return {};
}

fw::Result<void> unregister_plugin_shortcut(fw::App& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto parsed = fw::parse_shortcut(text);
  if (!parsed) {
    const std::string message = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error());
    fw::log::error(kLog, "unregister_plugin_shortcut parse error: {}", message);
    return fw::err(message);
  }
  auto plugin = plugin_of(app);
  fw::Result<void> r = plugin ? (*plugin)->unregister(*parsed) : fw::Result<void>(fw::err(plugin.error()));
  if (!r) {
    const std::string message = fmt::format("Failed to unregister shortcut '{}': {}", text, r.error());
    fw::log::error(kLog, "unregister_plugin_shortcut unregistration error: {}", message);
    return fw::err(message);
  }
  return {};
}

void global_shortcut_callback(fw::App& app, const std::string& binding_id, const fw::Shortcut& registered,
                              const fw::Shortcut& fired, fw::ShortcutState state) {
  if (fired != registered) return;
  const std::string text = fired.text();
  const bool pressed = state == fw::ShortcutState::Pressed;
  fw::log::debug(kLog, "Framework shortcut event: binding={}, shortcut={}, state={}", binding_id, text,
                 pressed ? "Pressed" : "Released");
  send_shortcut_event(app, binding_id, text, pressed);
}

void init_plugin_shortcuts(fw::App& app) {
  const AppSettings defaults = get_default_settings();
  const AppSettings current = get_settings(app);
  for (const auto& [id, fallback] : defaults.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !current.post_process_enabled) continue;
    auto stored = current.bindings.find(id);
    const ShortcutBinding& binding = stored != current.bindings.end() ? stored->second : fallback;
    auto r = register_plugin_shortcut(app, binding);
    if (!r) fw::log::error(kLog, "Failed to register shortcut {} during init: {}", id, r.error());
    note_registration(app, binding, r);
  }
}

}  // namespace tivok
