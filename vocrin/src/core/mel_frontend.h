#pragma once
// Log-mel features of mono float PCM, laid out band by band (num_mels rows of frames).
#include <cstdint>
#include <string>
#include <vector>

#include "vocrin.h"

namespace vocrin {

struct MelFrontendConfig {
  int32_t sample_rate = 16000;
  int32_t num_mels = 128;
  int32_t n_fft = 512;
  int32_t win_length = 400;
  int32_t hop_length = 160;
  float pre_emphasis = 0.97f;
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";      // "none", "constant", anything else: reflect
  std::string window = "hann_symmetric";  // or "hann_periodic"
  std::string normalize = "per_feature";  // "none", "per_feature", "per_utterance", "global"
  float global_log_mel_max = 1.5f;
  std::vector<float> filterbank;     // num_mels x n_bins, row-major; replaces the computed one
  float log_floor = 0.0f;            // > 0: ln(max(x, log_floor)) on the power-of-two path
  std::vector<float> window_values;  // replaces the computed Hann window
  bool ceil_frame_count = false;
};

// Bounds of the front end's sizes.
inline constexpr int32_t kMaxFftSize = 1 << 15;
inline constexpr int32_t kMaxMels = 4096;
inline constexpr int32_t kMinSampleRate = 1000, kMaxSampleRate = 384000;

// The first size or value of `c` the front end cannot compute with, as "<key>=<value> <why>"
// naming the GGUF key it comes from ("stt.frontend.n_fft=0 is outside [1, 32768]"); empty when
// the configuration is sound. `sizes_only` looks at the sizes alone (before the file's filterbank
// is read).
std::string mel_config_problem(const MelFrontendConfig& c, bool sizes_only = false);

class MelFrontend {
 public:
  // A configuration with a problem (mel_config_problem) builds a front end whose compute refuses.
  explicit MelFrontend(const MelFrontendConfig& config);

  // Features of `n_samples` samples into `out` (num_mels x frames). `n_threads` < 1 uses up to 8;
  // `n_out_frames` is the frame count kept by "per_utterance" and "global" (< 1: all but the last).
  // 0, or 1 with `out` and the counts untouched.
  vocrin_status compute(const float* pcm, int64_t n_samples, std::vector<float>& out, int32_t* out_n_mels,
                        int32_t* out_n_frames, int32_t n_threads, int32_t n_out_frames = 0) const;

  const MelFrontendConfig& config() const { return config_; }
  bool usable() const { return usable_; }
  int32_t n_bins() const { return n_bins_; }
  const std::vector<double>& window() const { return window_; }
  const std::vector<float>& filterbank() const { return filterbank_; }

 private:
  MelFrontendConfig config_;
  bool usable_ = false;
  int32_t n_bins_ = 0;
  std::vector<double> window_;      // n_fft values
  std::vector<float> filterbank_;   // num_mels x n_bins
  std::vector<int32_t> band_first_; // first and one-past-last non-zero bin of each band
  std::vector<int32_t> band_end_;
};

}  // namespace vocrin
