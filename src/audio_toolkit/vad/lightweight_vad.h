#pragma once
// A small CPU speech detector on 256-sample frames: the energy detector, which compares each
// frame's level with an adaptive noise floor and an absolute floor.
#include <array>

#include "audio_toolkit/vad/voice_activity_detector.h"

namespace tivok {

// The detector component: a speech probability per frame from its level and the noise floor.
class EnergyDetector {
 public:
  static constexpr const char* kName = "Energy";
  float probability(std::span<const float> frame);
  void reset() { *this = EnergyDetector(); }

 private:
  double noise_db_ = -70.0;  // the predictor state: the tracked noise floor
};

class LightweightVad : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSize = 256;
  static constexpr float kThreshold = 0.5f;

  fw::Result<Run> push_frame(std::span<const float> frame) override;
  size_t frame_size() const override { return kFrameSize; }
  fw::Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override { detector_.reset(); }

 private:
  // The frame actually judged (a clamped copy when a sample exceeds 1), and whether it is speech.
  fw::Result<std::pair<std::span<const float>, bool>> judge(std::span<const float> frame);
  EnergyDetector detector_;
  std::array<float, kFrameSize> scratch_{};
};

}  // namespace tivok
