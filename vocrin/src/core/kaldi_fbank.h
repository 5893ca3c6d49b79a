#pragma once
// Kaldi-style log mel filterbank energies with low-frame-rate stacking and optional CMVN.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vocrin.h"

namespace vocrin {

struct KaldiFbankConfig {
  int32_t num_mel_bins = 80;
  int32_t sample_rate = 16000;
  int32_t frame_length = 400;  // samples
  int32_t frame_shift = 160;   // samples
  int32_t lfr_m = 7;           // frames stacked into one output frame
  int32_t lfr_n = 6;           // input frames advanced per output frame
  int32_t feature_dim = 560;   // num_mel_bins * lfr_m
  bool upscale_samples = true;  // samples times 32768 first
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // added per dimension
  std::vector<float> cmvn_scale;  // multiplied per dimension after the shift
};

inline constexpr int32_t kMaxStacked = 64;  // frames stacked or advanced per output frame

// The first size of `c` the filterbank cannot compute with, naming the GGUF key it comes from
// ("stt.frontend.lfr_n=0 is outside [1, 64]"); empty when the configuration is sound.
std::string kaldi_config_problem(const KaldiFbankConfig& c);

class KaldiFbank {
 public:
  // A configuration with a problem (kaldi_config_problem) builds a filterbank whose compute gives 0.
  explicit KaldiFbank(KaldiFbankConfig config);

  // Replaces `out` with T x feature_dim values and returns T; 0 (and an empty `out`) when the
  // input is shorter than one frame.
  int compute(const float* pcm, int64_t n_samples, std::vector<float>& out) const;

  int32_t fft_size() const { return fft_size_; }
  bool usable() const { return usable_; }
  const std::vector<float>& mel_banks() const { return banks_; }

 private:
  KaldiFbankConfig config_;
  bool usable_ = false;
  int32_t fft_size_ = 1;
  std::vector<float> banks_;   // num_mel_bins x (fft_size / 2 + 1)
  // Each filter's bins from its first to its last nonzero weight (the others add exact zeros).
  std::vector<std::pair<int32_t, int32_t>> spans_;
  std::vector<float> window_;  // frame_length values
};

// 0, or 4 after "<who>: <problem>" when kaldi_config_problem finds one.
vocrin_status check_kaldi_config(const char* who, const KaldiFbankConfig& c);

// A front end on the heap for its owner; the configuration's vectors are moved in.
std::unique_ptr<KaldiFbank> make_kaldi_fbank(KaldiFbankConfig&& config);

}  // namespace vocrin
