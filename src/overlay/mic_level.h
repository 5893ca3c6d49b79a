#pragma once
// The overlay's two live events: the microphone levels ("mic-level", at most one every 33 ms of
// wall-clock time, only while the overlay is enabled) and the moment the first samples arrive
// ("recording-ready"). Both go only to the overlay's web view.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw {
class App;
}

namespace tivok {

class MicLevelEmitter {
 public:
  using Emit = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;
  // `now_ms`: the wall clock in milliseconds since the epoch (the system clock when null).
  MicLevelEmitter(Emit emit, std::function<bool()> overlay_enabled, std::function<uint64_t()> now_ms = nullptr)
      : emit_(std::move(emit)), enabled_(std::move(overlay_enabled)), now_ms_(std::move(now_ms)) {}
  // Called by the recorder's worker thread only.
  void emit_mic_level(const std::vector<float>& levels);

 private:
  Emit emit_;
  std::function<bool()> enabled_;
  std::function<uint64_t()> now_ms_;
  uint64_t last_mic_level_ms_ = 0;
};

// The levels as a JSON array, each in the shortest form that reads back as the same float; a
// value that is not finite is null.
nlohmann::json mic_levels_json(const std::vector<float>& levels);

// "recording-ready" with a null payload to the overlay.
void emit_recording_ready(fw::App& app);

}  // namespace tivok
