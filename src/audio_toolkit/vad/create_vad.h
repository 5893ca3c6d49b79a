#pragma once
// Builds the configured detector wrapped in SmoothedVad, shared behind a lock.
#include <functional>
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

// Samples per frame of a back end, known without building it.
size_t vad_frame_size(VadBackend backend);

// A detector whose build is still to run: `handle` is loading until `load` (run by the owner on a
// thread of its own) has built the detector and settled it; a failed build settles it empty.
struct PendingVad {
  VadHandle handle;
  std::function<void()> load;
};
// What can be checked without building (the model's path) is checked at once.
fw::Result<PendingVad> create_vad_pending(VadBackend backend, const std::string& resource_dir);

}  // namespace tivok
