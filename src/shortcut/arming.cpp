#include "shortcut/arming.h"

#include <mutex>

#include "base/log.h"
#include "input/key_synthesis.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "settings/debug_text.h"
#include "input/key_synth_handle.h"
#include "platform/key_synth.h"
#include "platform/session.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/secure_input_fallback.h"
#include "log_target.h"

namespace tivok {

ShortcutBackends default_shortcut_backends() {
  return {[](fw::App& app) { return start_kelvo_keys_backend(app); }, [](fw::App& app) { init_plugin_shortcuts(app); },
          [](fw::App& app) { reconcile_secure_input_fallback(app); }};
}

namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands");

std::mutex& arming_mutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& key_synthesis_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

fw::Result<void> arm_key_synthesis(fw::App& app) {
  std::lock_guard lock(key_synthesis_mutex());
  // A Wayland session has only its own engine: no X display need be there, and XTest would reach
  // X clients alone.
  if (platform::wayland_session()) {
    if (auto r = initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); }); !r)
      return fw::err("Failed to initialize input system: {}", r.error());
    return {};
  }
  if (app.try_state<KeySynthesisState>()) {
    fw::log::debug(kTarget, "Key synthesis is already initialized");
    return {};
  }
  auto synth = KeySynthesizer::create();
  if (!synth) {
    fw::log::error(kTarget, "Failed to initialize key synthesis: {} (accessibility permissions may not be granted)",
                   synth.error());
    return fw::err("Failed to initialize input system: {}", synth.error());
  }
  auto state = std::make_shared<KeySynthesisState>();
  state->synthesizer = std::move(synth).value();
  if (app.manage(state)) fw::log::info(kTarget, "Key synthesis initialized after the permission grant");
  // The paste engine's own engine; this command's name is taken here, so the paste's is not.
  if (auto r = initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); }); !r)
    return fw::err("Failed to initialize input system: {}", r.error());
  return {};
}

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
      (void)settings_backend(&app).update(
          [](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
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
  if (!load_settings_without_keys(app).onboarding_completed) {
    fw::log::debug(kTarget, "Onboarding is not complete: the shortcuts wait for the interface");
    return false;
  }
  fw::log::info(kTarget, "Onboarding is complete: arming the stored shortcuts at start");
  if (auto r = arm_key_synthesis(app); !r) fw::log::warn(kTarget, "{}", r.error());
  arm_shortcuts(app, backends);
  return true;
}

void PipelineGate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void PipelineGate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_; });
}

void arm_shortcuts_at_launch(fw::App& app) {
  app.manage(std::make_shared<PipelineGate>());
  fw::app_threads(app).spawn([&app] { arm_shortcuts_at_start(app); });
}

void open_pipeline_gate(fw::App& app) {
  if (auto gate = app.try_state<PipelineGate>()) gate->open();
}

void wait_for_pipeline(fw::App& app) {
  if (auto gate = app.try_state<PipelineGate>()) gate->wait();
}

}  // namespace tivok
