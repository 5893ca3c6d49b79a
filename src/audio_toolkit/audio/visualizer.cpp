/*
 * Collects samples until one transform's worth is pending, then turns their spectrum into smoothed
 * band levels. The constructor fixes the transform size, window and bin range of each band from
 * the sample rate, and feed() relies on all three matching.
 */
#include "audio_toolkit/audio/visualizer.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tivok {

struct AudioVisualiser::Fft {
  kiss_fft_cfg cfg = nullptr;
  std::vector<kiss_fft_cpx> in, out;
  ~Fft() {
    if (cfg) kiss_fft_free(cfg);
  }
};

// The moves and the destructor are defaulted here because unique_ptr needs the complete Fft type
// to delete it.
AudioVisualiser::AudioVisualiser(AudioVisualiser&&) noexcept = default;
AudioVisualiser& AudioVisualiser::operator=(AudioVisualiser&&) noexcept = default;
AudioVisualiser::~AudioVisualiser() = default;

AudioVisualiser::AudioVisualiser(uint32_t sample_rate) {
  // Aims at a thirtieth of a second: 48000 Hz gives 1600, and 2048 (448 away) beats 1024 (576
  // away).
  const long target = std::lround(sample_rate / 30.0);
  n_ = 256;
  for (size_t size : {512u, 1024u, 2048u}) {
    if (std::labs(static_cast<long>(size) - target) < std::labs(static_cast<long>(n_) - target)) n_ = size;
  }
  window_.resize(n_);
  for (size_t i = 0; i < n_; ++i)
    window_[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / n_)));
  const float nyquist = static_cast<float>(sample_rate) / 2.0f;
  const float lo = std::min(nyquist, 400.0f), hi = std::min(nyquist, 4000.0f);
  auto edge = [&](size_t j) {
    float t = static_cast<float>(j) / static_cast<float>(kBands);
    return lo + t * t * (hi - lo);
  };
  for (size_t i = 0; i < kBands; ++i) {
    auto start = static_cast<size_t>(std::floor(edge(i) * n_ / sample_rate));
    auto end = static_cast<size_t>(std::floor(edge(i + 1) * n_ / sample_rate));
    // Narrow low bands can fall within one bin: at 48 kHz the first spans 400 to 414 Hz, both bin
    // 17, and becomes 17 to 18.
    if (end <= start) end = start + 1;
    bands_[i] = {std::min(start, n_ / 2), std::min(end, n_ / 2)};
  }
  fft_ = std::make_unique<Fft>();
  fft_->cfg = kiss_fft_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
  fft_->in.resize(n_);
  fft_->out.resize(n_);
  pending_.reserve(n_ * 2);
}

std::optional<std::vector<float>> AudioVisualiser::feed(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  if (pending_.size() < n_) return std::nullopt;
  double mean = 0;
  for (size_t i = 0; i < n_; ++i) mean += pending_[i];
  mean /= static_cast<double>(n_);
  for (size_t i = 0; i < n_; ++i) {
    fft_->in[i].r = static_cast<float>(pending_[i] - mean) * window_[i];
    fft_->in[i].i = 0.0f;
  }
  kiss_fft(fft_->cfg, fft_->in.data(), fft_->out.data());
  std::vector<float> v(kBands, 0.0f);
  for (size_t b = 0; b < kBands; ++b) {
    auto [start, end] = bands_[b];
    if (!(start < end && end <= n_ / 2)) continue;
    double power = 0;
    for (size_t k = start; k < end; ++k) {
      const auto& x = fft_->out[k];
      power += static_cast<double>(x.r) * x.r + static_cast<double>(x.i) * x.i;
    }
    power /= static_cast<double>(end - start);
    // -68 dB maps to 0 and -30 dB to 1 before the 1.3 gain, so a band already reaches full level
    // near -38.8 dB.
    double db = power > 1e-12 ? 20.0 * std::log10(std::sqrt(power) / static_cast<double>(n_)) : -80.0;
    double x = std::clamp(std::clamp((db + 68.0) / 38.0, 0.0, 1.0) * 1.3, 0.0, 1.0);
    v[b] = static_cast<float>(std::clamp(std::pow(x, 0.7), 0.0, 1.0));
  }
  // Works in place, so v[i - 1] is already smoothed while v[i + 1] is not; the two end bands keep
  // their values.
  for (size_t i = 1; i + 1 < kBands; ++i) v[i] = 0.7f * v[i] + 0.15f * v[i - 1] + 0.15f * v[i + 1];
  // Samples past the first n_ go too, so a call yields at most one set of levels.
  pending_.clear();
  return v;
}

}  // namespace tivok
