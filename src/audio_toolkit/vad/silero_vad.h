#pragma once
// The Silero v4 model in ONNX Runtime on 480-sample frames, carrying its recurrent state.
#include <memory>
#include <string>
#include <vector>

#include "audio_toolkit/vad/voice_activity_detector.h"
#include "ort/ort.h"

namespace tivok {

class SileroVad : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSize = 480;
  static constexpr float kThreshold = 0.3f;

  static fw::Result<std::unique_ptr<SileroVad>> create(const std::string& model_path);

  // The model's speech probability for the frame; advances the state.
  fw::Result<float> probability(std::span<const float> frame);

  fw::Result<Run> push_frame(std::span<const float> frame) override;
  size_t frame_size() const override { return kFrameSize; }
  fw::Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;

 private:
  explicit SileroVad(ort::Session s) : session_(std::move(s)) {}
  ort::Session session_;
  std::vector<float> h_ = std::vector<float>(2 * 64, 0.0f);
  std::vector<float> c_ = std::vector<float>(2 * 64, 0.0f);
};

}  // namespace tivok
