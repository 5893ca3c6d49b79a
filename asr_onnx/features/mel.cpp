/*
 * Turns samples into log-mel rows. compute chooses the path: fbank when a pre-emphasis factor is
 * set, spectrogram otherwise. Both cut frames hop samples apart, apply window, take the power
 * spectrum through Fft, weigh it with the triangles of filterbank and take the natural logarithm.
 * spectrogram transforms frame_len points directly and ignores snip_edges and samples_normalised,
 * while fbank honours both and pads the frame to a power of two.
 */
#include "features/mel.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace asr_onnx::features {
namespace {

constexpr float kPi = 3.14159265358979323846f;

float mel_of(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }
float hz_of(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

// One forward FFT plan of a fixed size, reused for every frame of a call.
class Fft {
 public:
  explicit Fft(size_t n) : n_(n), cfg_(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in_(n), out_(n) {}
  ~Fft() { kiss_fft_free(cfg_); }
  // The destructor frees the plan, so a copy would free it twice.
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  // Power spectrum of `x` (n real values) into `power` (n / 2 + 1 values).
  void power(const float* x, float* power) {
    for (size_t i = 0; i < n_; ++i) in_[i] = {x[i], 0.0f};
    kiss_fft(cfg_, in_.data(), out_.data());
    // The spectrum of real input is mirrored, so the upper half is left out.
    for (size_t k = 0; k <= n_ / 2; ++k) power[k] = out_[k].r * out_[k].r + out_[k].i * out_[k].i;
  }

 private:
  size_t n_;
  kiss_fft_cfg cfg_;
  std::vector<kiss_fft_cpx> in_, out_;
};

Matrix spectrogram(std::span<const float> samples, const MelConfig& c, float f_max) {
  const size_t r = c.frame_len;
  if (samples.size() < r || r == 0) return Matrix(0, c.n_mels);
  // Only whole frames count: 16000 samples with frame_len 320 and hop 160 give 99. The check above
  // keeps the subtraction from wrapping.
  const size_t frames = (samples.size() - r) / c.hop + 1;
  const size_t bins = r / 2 + 1;
  const auto w = window(c.periodic_hann, r);
  const Matrix fb = filterbank(c.n_mels, r, static_cast<float>(c.sample_rate), c.f_min, f_max);
  Fft fft(r);
  Matrix power(frames, bins);  // P transposed: one row per frame
  std::vector<float> x(r);
  for (size_t t = 0; t < frames; ++t) {
    const float* s = samples.data() + t * c.hop;
    for (size_t j = 0; j < r; ++j) x[j] = s[j] * w[j];
    fft.power(x.data(), power.data.data() + t * bins);
  }
  Matrix out(frames, c.n_mels);
  for (size_t t = 0; t < frames; ++t) {
    const float* p = power.data.data() + t * bins;
    for (size_t m = 0; m < c.n_mels; ++m) {
      const float* wm = fb.data.data() + m * bins;
      float e = 0.0f;
      for (size_t k = 0; k < bins; ++k) e += wm[k] * p[k];
      // The clamp keeps silence finite, at about -20.7.
      out.at(t, m) = std::log(std::clamp(e, 1e-9f, 1e9f));
    }
  }
  return out;
}

Matrix fbank(std::span<const float> input, const MelConfig& c, float f_max, float p) {
  // Declared outside the branch because samples may point into it until the end.
  std::vector<float> scaled;
  std::span<const float> samples = input;
  if (!c.samples_normalised) {
    scaled.assign(input.begin(), input.end());
    for (float& v : scaled) v *= 32768.0f;
    samples = scaled;
  }
  const size_t r = c.frame_len;
  const size_t n = samples.size();
  size_t frames = 0;
  // For 1000 samples, frame_len 400 and hop 160, there are 4 whole frames; the other rule rounds
  // 1000 / 160 up to 7 and zero-fills the late ones.
  if (c.snip_edges) frames = n < r ? 0 : (n - r) / c.hop + 1;
  else frames = (n + c.hop - 1) / c.hop;
  if (frames == 0 || r == 0) return Matrix(0, c.n_mels);
  // The smallest power of two that holds a frame: 400 becomes 512, with 257 bins.
  size_t size = 1;
  while (size < r) size <<= 1;
  const size_t bins = size / 2 + 1;
  const auto w = window(c.periodic_hann, r);
  const Matrix fb = filterbank(c.n_mels, size, static_cast<float>(c.sample_rate), c.f_min, f_max);
  Fft fft(size);
  std::vector<float> x(size), power(bins);
  Matrix out(frames, c.n_mels);
  for (size_t t = 0; t < frames; ++t) {
    std::fill(x.begin(), x.end(), 0.0f);
    const size_t start = t * c.hop;
    const size_t take = start < n ? std::min(r, n - start) : 0;
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start),
              samples.begin() + static_cast<std::ptrdiff_t>(start + take), x.begin());
    // Runs from the end so that x[j - 1] is still the raw sample. The first sample then serves as
    // its own predecessor.
    for (size_t j = r - 1; j >= 1; --j) x[j] -= p * x[j - 1];
    x[0] *= 1.0f - p;
    for (size_t j = 0; j < r; ++j) x[j] *= w[j];
    fft.power(x.data(), power.data());
    for (size_t m = 0; m < c.n_mels; ++m) {
      const float* wm = fb.data.data() + m * bins;
      float e = 0.0f;
      for (size_t k = 0; k < bins; ++k) e += wm[k] * power[k];
      out.at(t, m) = std::log(std::max(e, 1e-10f));
    }
  }
  return out;
}

}  // namespace

std::vector<float> window(bool periodic_hann, size_t length) {
  std::vector<float> w(length);
  const float n = static_cast<float>(length);
  for (size_t i = 0; i < length; ++i) {
    const float fi = static_cast<float>(i);
    if (periodic_hann) w[i] = 0.5f * (1.0f - std::cos(2.0f * kPi * fi / n));
    else w[i] = length == 1 ? 1.0f : 0.54f - 0.46f * std::cos(2.0f * kPi * fi / (n - 1.0f));
  }
  return w;
}

Matrix filterbank(size_t n_mels, size_t n_fft, float sample_rate, float f_min, float f_max) {
  const size_t bins = n_fft / 2 + 1;
  Matrix fb(n_mels, bins);
  const float mel_min = mel_of(f_min), mel_max = mel_of(f_max);
  std::vector<float> b(n_mels + 2);
  for (size_t i = 0; i < n_mels + 2; ++i) {
    const float m = mel_min + static_cast<float>(i) * (mel_max - mel_min) / static_cast<float>(n_mels + 1);
    // Edges are evenly spaced in mel but stored as fractional bins: 1000 Hz at 16000 Hz and 512
    // points is bin 32.
    b[i] = hz_of(m) * static_cast<float>(n_fft) / sample_rate;
  }
  for (size_t m = 0; m < n_mels; ++m) {
    const float l = b[m], c = b[m + 1], r = b[m + 2];
    for (size_t k = 0; k < bins; ++k) {
      const float fk = static_cast<float>(k);
      // The strict comparisons also ensure non-zero divisors. A triangle too narrow to reach a
      // whole bin leaves its row zero.
      if (l < fk && fk < c) fb.at(m, k) = (fk - l) / (c - l);
      else if (c <= fk && fk < r) fb.at(m, k) = (r - fk) / (r - c);
    }
  }
  return fb;
}

Matrix compute(std::span<const float> samples, const MelConfig& config) {
  const float f_max = config.f_max.value_or(static_cast<float>(config.sample_rate) * 0.5f);
  // Must precede both paths, as each divides by hop.
  if (config.hop == 0) return Matrix(0, config.n_mels);
  if (config.preemphasis) return fbank(samples, config, f_max, *config.preemphasis);
  return spectrogram(samples, config, f_max);
}

}  // namespace asr_onnx::features
