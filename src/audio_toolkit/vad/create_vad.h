#pragma once
// Builds the configured detector wrapped in SmoothedVad, shared behind a lock.
#include <memory>
#include <string>

#include "audio_toolkit/vad/voice_activity_detector.h"
#include "settings/enums.h"

namespace tivok {

// `VadBackend` is the `vad_backend` setting: Silero, or Earshot (the lightweight detector).

struct VadHandle {
  std::shared_ptr<SharedVad> vad;
  size_t frame_size = 0;
};

// `resource_dir` is the application's resource folder, which holds "resources/models/...".
fw::Result<VadHandle> create_vad(VadBackend backend, const std::string& resource_dir);

}  // namespace tivok
