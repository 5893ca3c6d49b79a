#pragma once
// Log-mel features of 16 kHz mono samples: a Kaldi-style filterbank (with pre-emphasis) or a
// plain log-mel spectrogram (without).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "features/matrix.h"

namespace asr_onnx::features {

struct MelConfig {
  std::optional<float> f_max;       // none: half the sample rate
  std::optional<float> preemphasis;  // present: filterbank mode; absent: spectrogram mode
  size_t n_mels = 80;
  size_t frame_len = 400;
  size_t hop = 160;  // must not be 0
  uint32_t sample_rate = 16000;
  float f_min = 0.0f;
  bool periodic_hann = false;       // false: symmetric Hamming
  bool snip_edges = true;           // filterbank mode: only whole frames
  bool samples_normalised = true;   // filterbank mode: false scales the samples by 32768 first
};

// [frames, n_mels]. A hop of 0 gives no frames.
Matrix compute(std::span<const float> samples, const MelConfig& config);

std::vector<float> window(bool periodic_hann, size_t length);

// [n_mels, n_fft / 2 + 1] triangular filters on the 1127·ln(1 + f/700) mel scale.
Matrix filterbank(size_t n_mels, size_t n_fft, float sample_rate, float f_min, float f_max);

}  // namespace asr_onnx::features
