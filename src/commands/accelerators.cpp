#include "commands/accelerators.h"

#include <exception>

#include "commands/command_kit.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"

namespace tivok {
namespace {

using namespace cmd;

// Saves first, then marks the loaded model out of date: the load thread clears the flag before it
// reads the settings, so no change is missed.
Result<CommandValue> change_accelerator(CommandCall& call, const std::function<void(AppSettings&)>& set) {
  FW_TRY_ASSIGN(auto saved, save_settings(call, set));
  if (auto tm = call.app().try_state<TranscriptionManager>())
    tm->reload_requested.store(true, std::memory_order_release);
  return saved;
}

}  // namespace

void register_accelerator_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("change_vocrin_accelerator_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto v = call.arg<VocrinAcceleratorSetting>("accelerator");
    return change_accelerator(call, [&](AppSettings& s) { s.vocrin_accelerator = v; });
  });
  c.add("change_ort_accelerator_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto v = call.arg<OrtAcceleratorSetting>("accelerator");
    return change_accelerator(call, [&](AppSettings& s) { s.ort_accelerator = v; });
  });
  c.add("change_vocrin_gpu_device", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto device = call.opt_arg<std::string>("device");
    return change_accelerator(call, [&](AppSettings& s) { s.vocrin_gpu_device = device; });
  });
  // Enumerating the devices loads back-end libraries: off the interface's thread.
  c.add("get_available_accelerators", Mode::Async, [](CommandCall&) -> Result<CommandValue> {
    return json(to_json(get_available_accelerators()));
  });
  c.add("change_vad_backend_setting", Mode::Async, [](CommandCall& call) -> Result<CommandValue> {
    const auto backend = call.arg<VadBackend>("backend");
    if (load_settings(call.app()).vad_backend == backend) return json(nullptr);
    auto recorder = call.state<AudioRecordingManager>();
    Result<void> switched;
    try {
      switched = recorder->set_vad_backend(backend);
    } catch (const std::exception& e) {
      return fw::err("audio task join failed: {}", e.what());
    }
    if (!switched) return fw::err("Failed to update VAD backend: {}", switched.error());
    return save_settings(call, [&](AppSettings& s) { s.vad_backend = backend; });
  });
}

}  // namespace tivok
