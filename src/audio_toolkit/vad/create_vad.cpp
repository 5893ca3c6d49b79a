/*
 * Builds a voice detector either at once or in two steps. The two-step way hands out a handle
 * marked as loading, and its load function later runs the direct build and moves the resulting
 * detector into that handle's shared state.
 */
#include "audio_toolkit/vad/create_vad.h"

#include <filesystem>

#include "audio_toolkit/vad/lightweight_vad.h"
#include "audio_toolkit/vad/silero_vad.h"
#include "audio_toolkit/vad/smoothed_vad.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {

namespace {

fw::Result<std::filesystem::path> silero_path(const std::string& resource_dir) {
  if (resource_dir.empty()) return fw::err("Failed to resolve VAD path: {}", "no resource folder");
  return std::filesystem::path(resource_dir) / "resources/models/silero_vad_v4.onnx";
}

}  // namespace

// A pending handle takes its frame size from here, while create_vad asks the built detector, so
// the two must agree.
size_t vad_frame_size(VadBackend backend) {
  return backend == VadBackend::Silero ? SileroVad::kFrameSize : LightweightVad::kFrameSize;
}

fw::Result<PendingVad> create_vad_pending(VadBackend backend, const std::string& resource_dir) {
  // Fails early on an empty resource folder; whether the model file exists is not looked at here.
  if (backend == VadBackend::Silero) FW_TRY(silero_path(resource_dir));
  auto shared = std::make_shared<SharedVad>();
  shared->loading = true;
  PendingVad pending{VadHandle{shared, vad_frame_size(backend)}, {}};
  // Captures by value, so load can run after this call has returned and keeps the shared state
  // alive.
  pending.load = [shared, backend, resource_dir] {
    std::unique_ptr<VoiceActivityDetector> vad;
    std::string failure;
    try {
      if (auto built = create_vad(backend, resource_dir); built.ok()) {
        std::lock_guard lock(built->vad->mu);
        vad = std::move(built->vad->vad);
      } else {
        failure = built.error();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A returned error and a caught exception both arrive here with no detector, and settle still
    // runs, so the handle does not stay loading.
    if (!vad)
      fw::log::error(TIVOK_LOG_TARGET("audio_toolkit::vad"),
                     "Voice detector could not be loaded ({}); recordings keep all their audio", failure);
    shared->settle(std::move(vad));
  };
  return pending;
}

fw::Result<VadHandle> create_vad(VadBackend backend, const std::string& resource_dir) {
  std::unique_ptr<VoiceActivityDetector> inner;
  const char* display = nullptr;
  if (backend == VadBackend::Silero) {
    FW_TRY_ASSIGN(auto path, silero_path(resource_dir));
    auto s = SileroVad::create(path.string());
    if (!s.ok()) return fw::err("Failed to create SileroVad: {}", s.error());
    inner = std::move(*s);
    display = "Silero";
  } else {
    inner = std::make_unique<LightweightVad>();
    display = EnergyDetector::kName;
  }
  // Read before inner is moved into the smoothing wrapper below, which leaves the pointer empty.
  const size_t fs = inner->frame_size();
  if (fs == 0) return fw::err("VAD frame size must be non-zero");
  fw::log::info(TIVOK_LOG_TARGET("audio_toolkit::vad"), "Initialized {} VAD backend ({} samples/frame)", display, fs);
  auto shared = std::make_shared<SharedVad>();
  shared->vad = SmoothedVad::around(std::move(inner));
  return VadHandle{std::move(shared), fs};
}

}  // namespace tivok
