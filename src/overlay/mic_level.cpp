#include "overlay/mic_level.h"

namespace tivok {

void MicLevelEmitter::emit_mic_level(const std::vector<float>& levels) {
  if (enabled_ && !enabled_()) return;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (emitted_ && now - last_ < std::chrono::milliseconds(33)) return;
    emitted_ = true;
    last_ = now;
  }
  if (emit_) emit_("recording_overlay", "mic-level", nlohmann::json(levels));
}

}  // namespace tivok
