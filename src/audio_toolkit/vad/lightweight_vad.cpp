/*
 * Scores a frame by its mean power in decibels against two levels, a noise floor that adapts and a
 * fixed one. Both public calls go through judge, which checks the samples, limits loud ones and
 * asks the detector. Judging a frame also moves the noise floor, so frames must come in order and
 * be judged once.
 */
#include "audio_toolkit/vad/lightweight_vad.h"

#include <algorithm>
#include <cmath>

namespace tivok {

float EnergyDetector::probability(std::span<const float> frame) {
  double sum = 0;
  for (float x : frame) sum += static_cast<double>(x) * x;
  // The 1e-10 keeps the logarithm finite: an all-zero or empty frame comes out at -100 dB.
  const double db = 10.0 * std::log10(sum / std::max<size_t>(frame.size(), 1) + 1e-10);
  // The floor follows quiet frames quickly and loud ones slowly, so speech does not lift it much.
  if (db < noise_db_) {
    noise_db_ = 0.7 * noise_db_ + 0.3 * db;
  } else {
    noise_db_ += 0.005 * (db - noise_db_);
  }
  auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  // Each factor is 0.5 at its midpoint, 9 dB over the updated noise floor here and -52 dB below,
  // and the product needs both to be high.
  const double above_noise = sigmoid((db - noise_db_ - 9.0) / 2.0);
  const double above_floor = sigmoid((db + 52.0) / 2.0);
  return static_cast<float>(above_noise * above_floor);
}

fw::Result<std::pair<std::span<const float>, bool>> LightweightVad::judge(std::span<const float> frame) {
  if (frame.size() != kFrameSize) return fw::err("expected {} samples, got {}", kFrameSize, frame.size());
  bool loud = false;
  for (float x : frame) {
    // Must run before the detector: a NaN would enter the noise floor and stay there until reset.
    if (!std::isfinite(x)) return fw::err("{} VAD: input contained a non-finite sample", EnergyDetector::kName);
    loud = loud || std::fabs(x) > 1.0f;
  }
  std::span<const float> used = frame;
  if (loud) {
    std::transform(frame.begin(), frame.end(), scratch_.begin(), [](float x) { return std::clamp(x, -1.0f, 1.0f); });
    used = scratch_;
  }
  return std::make_pair(used, detector_.probability(used) >= kThreshold);
}

fw::Result<bool> LightweightVad::is_voice(std::span<const float> frame) {
  FW_TRY_ASSIGN(auto j, judge(frame));
  return j.second;
}

fw::Result<VoiceActivityDetector::Run> LightweightVad::push_frame(std::span<const float> frame) {
  FW_TRY_ASSIGN(auto j, judge(frame));
  if (j.second) return Run(j.first);
  return Run(std::nullopt);
}

}  // namespace tivok
