#include "shortcut/backend_switch.h"

#include "base/json_writer.h"
#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "shortcut/bindings.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/refusals.h"
#include "shortcut/secure_input_fallback.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut::backend");

using Impl = KeyboardImplementation;

std::string name_of(Impl impl) { return std::string(to_string(impl)); }

fw::Result<void> register_on(fw::App& app, Impl impl, const ShortcutBinding& b) {
  return impl == Impl::KelvoKeys ? register_kelvo_keys_shortcut(app, b) : register_plugin_shortcut(app, b);
}
fw::Result<void> unregister_on(fw::App& app, Impl impl, const ShortcutBinding& b) {
  return impl == Impl::KelvoKeys ? unregister_kelvo_keys_shortcut(app, b) : unregister_plugin_shortcut(app, b);
}
fw::Result<void> validate_for(Impl impl, const std::string& text) {
  return impl == Impl::KelvoKeys ? validate_shortcut_for_kelvo_keys(text) : validate_shortcut_for_plugin(text);
}

// Each change is made on the record as it is when saved, so the changes of other commands stay.
void store_implementation(fw::App& app, Impl impl) {
  (void)settings_backend(&app).update([impl](AppSettings& s) { s.keyboard_implementation = impl; });
}

}  // namespace

std::string ImplementationChangeResult::write_json() const {
  fw::JsonWriter w;
  w.begin_object();
  w.key("success").boolean(success);
  w.key("reset_bindings").begin_array();
  for (const auto& id : reset_bindings) w.string(id);
  w.end_array();
  w.end_object();
  return w.take();
}

fw::Result<ImplementationChangeResult> change_keyboard_implementation_setting(fw::App& app,
                                                                              const std::string& implementation) {
  const Impl old = load_settings(app).keyboard_implementation;
  Impl next = Impl::Framework;
  if (implementation == "kelvo_keys") {
    next = Impl::KelvoKeys;
  } else if (implementation != "framework") {
    fw::log::warn(kLog, "Invalid keyboard implementation '{}', defaulting to {}", implementation, name_of(Impl::Framework));
  }
  if (next == old) return ImplementationChangeResult{};
  fw::log::info(kLog, "Switching keyboard implementation from {} to {}", name_of(old), name_of(next));

  for (const auto& [id, binding] : load_settings(app).bindings) {
    if (id == "cancel") continue;
    if (auto r = unregister_on(app, old, binding); !r)
      fw::log::warn(kLog, "Failed to unregister shortcut '{}' during switch: {}", id, r.error());
  }
  store_implementation(app, next);

  if (next == Impl::Framework) {
    // The shadows of a sustained episode hold the chords the bindings are about to take.
    reconcile_secure_input_fallback(app);
  } else if (auto running = app.try_state<KelvoKeysState>(); !running || !running->wait_started()) {
    // Not started in this process (or it could not start): the start-up registers the bindings.
    if (auto r = start_kelvo_keys_backend(app); !r) {
      fw::log::error(kLog, "Failed to initialize KelvoKeys: {}", r.error());
      store_implementation(app, Impl::Framework);
      reconcile_secure_input_fallback(app);
      init_plugin_shortcuts(app);
      return fw::err("Failed to initialize KelvoKeys: {}. Reverted to the framework's global shortcuts.", r.error());
    }
    reconcile_secure_input_fallback(app);
    return ImplementationChangeResult{};
  }

  ImplementationChangeResult result;
  const AppSettings defaults = get_default_settings();
  AppSettings current = load_settings(app);
  for (const auto& [id, fallback] : defaults.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !current.post_process_enabled) continue;
    auto stored = current.bindings.find(id);
    ShortcutBinding b = stored != current.bindings.end() ? stored->second : fallback;
    if (auto v = validate_for(next, b.current_binding); !v) {
      fw::log::info(kLog, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id, b.current_binding,
                    name_of(next), v.error());
      b.current_binding = fallback.current_binding;
      current.bindings[id] = b;
      result.reset_bindings.push_back(id);
    }
    auto r = register_on(app, next, b);
    if (!r) fw::log::error(kLog, "Failed to register shortcut '{}' for {}: {}", id, name_of(next), r.error());
    note_registration(app, b, r);
  }
  if (!result.reset_bindings.empty())
    (void)settings_backend(&app).update([&](AppSettings& s) {
      for (const auto& id : result.reset_bindings) s.bindings[id] = current.bindings.at(id);
    });
  reconcile_secure_input_fallback(app);
  app.emit("settings-changed", {{"setting", "keyboard_implementation"}, {"value", name_of(next)}});
  fw::log::info(kLog, "Keyboard implementation switched to {}", name_of(next));
  return result;
}

std::string get_keyboard_implementation(fw::App& app) { return name_of(load_settings(app).keyboard_implementation); }

void change_post_process_enabled_setting(fw::App& app, bool enabled) {
  AppSettings copy;
  (void)settings_backend(&app).update([&](AppSettings& s) {
    s.post_process_enabled = enabled;
    copy = s;
  });
  if (auto it = copy.bindings.find("transcribe_with_post_process"); it != copy.bindings.end()) {
    const ShortcutBinding binding = it->second;
    const Impl active = load_settings(app).keyboard_implementation;
    if (enabled) {
      note_registration(app, binding, register_on(app, active, binding));
    } else {
      (void)unregister_on(app, active, binding);
      note_registration(app, binding, fw::ok());  // off: nothing left to refuse
    }
  }
  reconcile_secure_input_fallback(app);
}

}  // namespace tivok
