/*
 * Sends microphone levels to the overlay window as a JSON array, dropping calls that come too soon
 * after the last one sent.
 */
#include "overlay/mic_level.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "fw/app.h"
#include "overlay/overlay_page.h"

namespace tivok {
namespace {

uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

nlohmann::json mic_levels_json(const std::vector<float>& levels) {
  nlohmann::json out = nlohmann::json::array();
  for (float v : levels) {
    // JSON has no NaN or infinity; null keeps the other levels at their positions.
    if (!std::isfinite(v)) {
      out.push_back(nullptr);
      continue;
    }
    // The shortest decimal of the float, held as the double it spells: written back out it is
    // the same short text.
    out.push_back(std::strtod(fmt::format("{}", v).c_str(), nullptr));
  }
  return out;
}

void MicLevelEmitter::emit_mic_level(const std::vector<float>& levels) {
  // Without an enabled_ callback, levels count as enabled.
  if (enabled_ && !enabled_()) return;
  const uint64_t now = now_ms_ ? now_ms_() : system_now_ms();
  const uint64_t elapsed = now > last_mic_level_ms_ ? now - last_mic_level_ms_ : 0;
  // After a send at 1000 ms, a call at 1032 is dropped and one at 1033 goes out. Dropped calls
  // leave the stored time alone, so steady calls cannot postpone the next send.
  if (elapsed < 33) return;
  last_mic_level_ms_ = now;
  if (emit_) emit_("recording_overlay", "mic-level", mic_levels_json(levels));
}

void emit_recording_ready(fw::App& app) { emit_overlay_ready(app); }

}  // namespace tivok
