#include "shortcut/arming.h"

#include <mutex>

#include "base/log.h"
#include "fw/app.h"
#include "settings/debug_text.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands");

std::mutex& arming_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void arm_shortcuts(fw::App& app, const ShortcutBackends& backends) {
  std::lock_guard lock(arming_mutex());
  if (app.try_state<ShortcutsInitialized>()) {
    fw::log::debug(kTarget, "Shortcuts already initialized");
    return;
  }
  if (get_settings(app).keyboard_implementation == KeyboardImplementation::KelvoKeys) {
    if (auto r = backends.init_kelvo_keys(app); !r) {
      fw::log::error(kTarget, "Failed to initialize kelvo-keys shortcuts: {}", r.error());
      fw::log::warn(kTarget, "Falling back to the framework's global shortcuts and saving that choice");
      AppSettings s = load_settings(app);
      s.keyboard_implementation = KeyboardImplementation::Framework;
      (void)save_settings(app, std::move(s));
      backends.init_plugin_shortcuts(app);
    }
  } else {
    backends.init_plugin_shortcuts(app);
  }
  app.manage(std::make_shared<ShortcutsInitialized>());
  backends.reconcile_secure_input_fallback(app);
  fw::log::info(kTarget, "Shortcuts initialized successfully");
}

bool arm_shortcuts_at_start(fw::App& app, const ShortcutBackends& backends) {
  if (!load_settings(app).onboarding_completed) {
    fw::log::debug(kTarget, "Onboarding is not complete: the shortcuts wait for the interface");
    return false;
  }
  fw::log::info(kTarget, "Onboarding is complete: arming the stored shortcuts at start");
  arm_shortcuts(app, backends);
  return true;
}

}  // namespace tivok
