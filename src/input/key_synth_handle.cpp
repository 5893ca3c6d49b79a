/*
 * Creates the key-synthesis engine and lends it out under its mutex. Initialisation ends in one of
 * three states: no handle after an ordinary failure, a handle with only a reason when the desktop
 * takes no keys, or a handle with an engine.
 */
#include "input/key_synth_handle.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("input");
std::mutex g_init_mu;
}  // namespace

fw::Result<LockedKeySynth> lock_key_synth(fw::App& app) {
  auto handle = app.try_state<KeySynthHandle>();
  if (!handle) return fw::err(kKeySynthMissing);
  LockedKeySynth locked{std::unique_lock(handle->mu), nullptr};
  if (!handle->unavailable.empty()) return fw::err(handle->unavailable);
  if (!handle->engine) return fw::err(kKeySynthMissing);
  locked.engine = handle->engine.get();
  return locked;
}

fw::Result<void> initialize_key_synthesis(fw::App& app, const KeySynthFactory& factory) {
  // Held over both the check and the creation, so two calls at once cannot both run the factory.
  std::lock_guard lock(g_init_mu);
  if (auto existing = app.try_state<KeySynthHandle>()) {
    if (!existing->unavailable.empty()) return fw::err(existing->unavailable);
    fw::log::info(kLog, "Key synthesis is already initialized");
    return {};
  }
  auto engine = factory();
  // A prefix test: the error must start with this text. Other failures store no handle, so a later
  // call tries the factory again.
  if (!engine && engine.error().rfind(platform::kCannotPasteHere, 0) == 0) {
    fw::log::error(kLog, "Key synthesis is not possible here: {}", engine.error());
    auto handle = std::make_shared<KeySynthHandle>();
    handle->unavailable = engine.error();
    app.manage(std::move(handle));
    return fw::err(engine.error());
  }
  if (!engine)
    return fw::err("Failed to initialize key synthesis ({}); make sure the accessibility permissions are granted",
                   engine.error());
  auto handle = std::make_shared<KeySynthHandle>();
  handle->engine = std::move(engine).value();
  app.manage(std::move(handle));
  fw::log::info(kLog, "Key synthesis initialized");
  return {};
}

void wait_for_modifiers_released(fw::App& app) {
  for (int i = 0; i < 25; ++i) {
    {
      // The inner block gives the lock back before each sleep, so others can use the engine
      // between polls.
      auto engine = lock_key_synth(app);
      if (!engine) return;
      auto down = (*engine)->modifiers_down();
      if (!down || !*down) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tivok
