#pragma once
// The recorder's level callback: emits "mic-level" with the 16 band levels to the recording
// overlay while the overlay is enabled, at most once per 33 ms.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tivok {

class MicLevelEmitter {
 public:
  using Emit = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;
  MicLevelEmitter(Emit emit, std::function<bool()> overlay_enabled)
      : emit_(std::move(emit)), enabled_(std::move(overlay_enabled)) {}
  void emit_mic_level(const std::vector<float>& levels);

 private:
  Emit emit_;
  std::function<bool()> enabled_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  bool emitted_ = false;
};

}  // namespace tivok
