#include "audio_toolkit/vad/create_vad.h"

#include <filesystem>

#include "audio_toolkit/vad/lightweight_vad.h"
#include "audio_toolkit/vad/silero_vad.h"
#include "audio_toolkit/vad/smoothed_vad.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {

fw::Result<VadHandle> create_vad(VadBackend backend, const std::string& resource_dir) {
  std::unique_ptr<VoiceActivityDetector> inner;
  const char* display = nullptr;
  if (backend == VadBackend::Silero) {
    if (resource_dir.empty()) return fw::err("Failed to resolve VAD path: {}", "no resource folder");
    auto path = std::filesystem::path(resource_dir) / "resources/models/silero_vad_v4.onnx";
    auto s = SileroVad::create(path.string());
    if (!s.ok()) return fw::err("Failed to create SileroVad: {}", s.error());
    inner = std::move(*s);
    display = "Silero";
  } else {
    inner = std::make_unique<LightweightVad>();
    display = EnergyDetector::kName;
  }
  const size_t fs = inner->frame_size();
  if (fs == 0) return fw::err("VAD frame size must be non-zero");
  fw::log::info(TIVOK_LOG_TARGET("audio_toolkit::vad"), "Initialized {} VAD backend ({} samples/frame)", display, fs);
  auto shared = std::make_shared<SharedVad>();
  shared->vad = SmoothedVad::around(std::move(inner));
  return VadHandle{std::move(shared), fs};
}

}  // namespace tivok
