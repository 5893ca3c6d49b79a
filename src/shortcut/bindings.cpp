#include "shortcut/bindings.h"

#include "base/log.h"
#include "settings/store.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"

namespace tivok {
namespace {
constexpr const char* kLog = "tivok_app_lib::shortcut";
}

fw::Result<void> register_on_active_backend(fw::App& app, const ShortcutBinding& binding) {
  if (load_settings(app).keyboard_implementation == KeyboardImplementation::KelvoKeys)
    return register_kelvo_keys_shortcut(app, binding);
  return register_plugin_shortcut(app, binding);
}

fw::Result<void> unregister_on_active_backend(fw::App& app, const ShortcutBinding& binding) {
  if (load_settings(app).keyboard_implementation == KeyboardImplementation::KelvoKeys)
    return unregister_kelvo_keys_shortcut(app, binding);
  return unregister_plugin_shortcut(app, binding);
}

std::map<std::string, ShortcutBinding> load_bindings(fw::App& app) { return load_settings(app).bindings; }

void suspend_all_shortcuts(fw::App& app) {
  for (const auto& [id, binding] : load_bindings(app)) {
    if (id == "cancel") continue;
    if (auto r = unregister_on_active_backend(app, binding); !r)
      fw::log::debug(kLog, "suspend_all_shortcuts: could not unregister '{}': {}", id, r.error());
  }
}

void resume_all_shortcuts(fw::App& app) {
  const AppSettings settings = load_settings(app);
  for (const auto& [id, binding] : settings.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    if (auto r = register_on_active_backend(app, binding); !r)
      fw::log::debug(kLog, "resume_all_shortcuts: could not register '{}': {}", id, r.error());
  }
}

}  // namespace tivok
