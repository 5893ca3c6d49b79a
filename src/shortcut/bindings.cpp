#include "shortcut/bindings.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "kelvo_keys/hotkey.h"
#include "settings/defaults.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/refusals.h"
#include "shortcut/secure_input_fallback.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut");

// One change, suspension or resumption of the bindings at a time: each reads the stored chords and
// registers them, so one that read them before another stored its change would arm a stale chord.
std::mutex g_bindings_mu;
}

fw::Result<void> register_on_active_backend(fw::App& app, const ShortcutBinding& binding) {
  if (load_settings_without_keys(app).keyboard_implementation == KeyboardImplementation::KelvoKeys)
    return register_kelvo_keys_shortcut(app, binding);
  return register_plugin_shortcut(app, binding);
}

fw::Result<void> unregister_on_active_backend(fw::App& app, const ShortcutBinding& binding) {
  if (load_settings_without_keys(app).keyboard_implementation == KeyboardImplementation::KelvoKeys)
    return unregister_kelvo_keys_shortcut(app, binding);
  return unregister_plugin_shortcut(app, binding);
}

std::map<std::string, ShortcutBinding> load_bindings(fw::App& app) { return load_settings_without_keys(app).bindings; }

void suspend_all_shortcuts(fw::App& app) {
  std::lock_guard lock(g_bindings_mu);
  for (const auto& [id, binding] : load_bindings(app)) {
    if (id == "cancel") continue;
    if (auto r = unregister_on_active_backend(app, binding); !r)
      fw::log::debug(kLog, "suspend_all_shortcuts: could not unregister '{}': {}", id, r.error());
  }
}

void resume_all_shortcuts(fw::App& app) {
  std::lock_guard lock(g_bindings_mu);
  const AppSettings settings = load_settings_without_keys(app);
  for (const auto& [id, binding] : settings.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    auto r = register_on_active_backend(app, binding);
    if (!r) fw::log::debug(kLog, "resume_all_shortcuts: could not register '{}': {}", id, r.error());
    note_registration(app, binding, r);
  }
}

}  // namespace tivok

namespace tivok {
namespace {

std::mutex g_cancel_mu;
bool g_cancel_registered = false;  // under g_cancel_mu

bool blank(const std::string& text) { return fw::trim_unicode_space(text).empty(); }

}  // namespace

std::atomic<bool> CANCEL_SHORTCUT_WANTED{false};

std::string BindingResponse::write_json() const {
  fw::JsonWriter w;
  w.begin_object();
  w.key("success").boolean(success);
  w.key("binding");
  if (binding)
    w.raw(binding->write_json());
  else
    w.null();
  w.key("error");
  if (error)
    w.string(*error);
  else
    w.null();
  w.end_object();
  return w.take();
}

fw::Result<void> validate_shortcut_for_kelvo_keys(const std::string& text) {
  if (blank(text)) return fw::err("Shortcut cannot be empty");
  auto parsed = kelvo::parse_hotkey(text);
  if (!parsed) return fw::err("Invalid shortcut for KelvoKeys: {}", parsed.error().message());
  return {};
}

void restore_previous_binding(fw::App& app, const ShortcutBinding& previous) {
  auto r = register_on_active_backend(app, previous);
  if (!r)
    fw::log::error(kLog, "Failed to restore previous binding '{}' ({}): {}", previous.id, previous.current_binding,
                   r.error());
  note_registration(app, previous, r);
}

namespace {
// The one binding changed on the record as it is now: a change saved meanwhile by another command
// (while the chord was being registered) is kept.
void store_binding(fw::App& app, const ShortcutBinding& binding) {
  (void)settings_backend(&app).update([&](AppSettings& s) { s.bindings[binding.id] = binding; });
}
}  // namespace

fw::Result<BindingResponse> apply_binding_change(fw::App& app, const std::string& id, const std::string& text) {
  if (blank(text)) return fw::err("Binding cannot be empty");
  std::lock_guard lock(g_bindings_mu);
  AppSettings settings = load_settings(app);
  ShortcutBinding previous;
  if (auto it = settings.bindings.find(id); it != settings.bindings.end()) {
    previous = it->second;
  } else {
    const AppSettings defaults = get_default_settings();
    auto d = defaults.bindings.find(id);
    if (d == defaults.bindings.end()) {
      const std::string message = fmt::format("Binding with id '{}' not found in defaults", id);
      fw::log::warn(kLog, "{}", message);
      return BindingResponse{false, std::nullopt, message};
    }
    fw::log::warn(kLog, "Binding '{}' not found in settings, creating from defaults", id);
    previous = d->second;
  }
  auto validate = [&]() {
    return settings.keyboard_implementation == KeyboardImplementation::KelvoKeys ? validate_shortcut_for_kelvo_keys(text)
                                                                               : validate_shortcut_for_plugin(text);
  };
  if (id == "cancel") {
    // Registered only while a recording runs, but checked like every other chord.
    if (auto v = validate(); !v) {
      fw::log::warn(kLog, "change_binding validation error: {}", v.error());
      return std::move(v).take_error();
    }
    ShortcutBinding updated = previous;
    updated.current_binding = text;
    store_binding(app, updated);
    reconcile_secure_input_fallback(app);
    return BindingResponse{true, updated, std::nullopt};
  }
  if (auto r = unregister_on_active_backend(app, previous); !r)
    fw::log::error(kLog, "change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", r.error()));
  if (auto v = validate(); !v) {
    fw::log::warn(kLog, "change_binding validation error: {}", v.error());
    restore_previous_binding(app, previous);
    return std::move(v).take_error();
  }
  ShortcutBinding updated = previous;
  updated.current_binding = text;
  if (auto r = register_on_active_backend(app, updated); !r) {
    const std::string message = fmt::format("Failed to register shortcut: {}", r.error());
    fw::log::error(kLog, "change_binding error: {}", message);
    restore_previous_binding(app, previous);
    return BindingResponse{false, std::nullopt, message};
  }
  store_binding(app, updated);
  note_registration(app, updated, fw::ok());
  reconcile_secure_input_fallback(app);
  return BindingResponse{true, updated, std::nullopt};
}

fw::Result<BindingResponse> reset_binding(fw::App& app, const std::string& id) {
  const AppSettings settings = load_settings(app);
  auto it = settings.bindings.find(id);
  if (it == settings.bindings.end()) return fw::err("Binding with id '{}' not found", id);
  return apply_binding_change(app, id, it->second.default_binding);
}

void update_cancel_shortcut(fw::App& app) {
  std::lock_guard lock(g_cancel_mu);
  const bool wanted = CANCEL_SHORTCUT_WANTED.load(std::memory_order_acquire);
  if (wanted == g_cancel_registered) return;
  const AppSettings settings = load_settings_without_keys(app);
  auto it = settings.bindings.find("cancel");
  if (it == settings.bindings.end()) return;
  if (wanted) {
    if (auto r = register_on_active_backend(app, it->second); r)
      g_cancel_registered = true;
    else
      fw::log::error(kLog, "Failed to register cancel shortcut: {}", r.error());
  } else {
    if (auto r = unregister_on_active_backend(app, it->second); r)
      g_cancel_registered = false;
    else
      fw::log::error(kLog, "Failed to unregister cancel shortcut: {}", r.error());
  }
}

bool cancel_shortcut_registered() {
  std::lock_guard lock(g_cancel_mu);
  return g_cancel_registered;
}

}  // namespace tivok
