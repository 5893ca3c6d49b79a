/*
 * Turns PCM samples into log mel features, stacked over several frames and optionally normalised.
 * The constructor validates the configuration and precomputes the mel weights, the nonzero span of
 * each filter and the window. compute only reads that state: it makes one row of log energies per
 * frame, then builds each output row from neighbouring frames. kaldi_config_problem is the shared
 * gate, used by the constructor to mark the object unusable and by check_kaldi_config to report a
 * load error.
 */
#include "core/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <kissfft.hh>

#include "core/logging.h"
#include "core/mel_frontend.h"
#include "core/names.h"

namespace vocrin {
namespace {

// hz_of is the exact inverse of mel_of, so filter edges can be spaced evenly in mel and converted
// back to hertz.
double mel_of(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double hz_of(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

constexpr double kLowFreq = 20.0;
constexpr float kPreemph = 0.97f;
// Keeps the logarithm finite: a silent band gives about -15.94 rather than minus infinity.
constexpr float kEnergyFloor = 1.1920929e-7f;

}  // namespace

std::string kaldi_config_problem(const KaldiFbankConfig& c) {
  const struct {
    const char* key;
    int64_t v, lo, hi;
  } ranges[] = {
      {key::kFrontendWinLength, c.frame_length, 1, kMaxFftSize},
      {key::kFrontendHopLength, c.frame_shift, 1, kMaxFftSize},
      {key::kFrontendNumMels, c.num_mel_bins, 1, kMaxMels},
      {key::kFrontendSampleRate, c.sample_rate, kMinSampleRate, kMaxSampleRate},
      {"stt.frontend.lfr_m", c.lfr_m, 1, kMaxStacked},
      {"stt.frontend.lfr_n", c.lfr_n, 1, kMaxStacked},
      {"the encoder's input width (num_mels x lfr_m)", c.feature_dim, 1, int64_t(c.num_mel_bins) * c.lfr_m},
  };
  char b[200];
  // Rows are checked in order and the first failure is returned. The upper bound of feature_dim is
  // multiplied in 64 bits, because the table is built before its factors have been checked.
  for (const auto& r : ranges)
    if (r.v < r.lo || r.v > r.hi) {
      std::snprintf(b, sizeof b, "%s=%lld is outside [%lld, %lld]", r.key, static_cast<long long>(r.v),
                    static_cast<long long>(r.lo), static_cast<long long>(r.hi));
      return b;
    }
  // feature_dim is known to be at least 1 here, so the casts to size_t cannot wrap a negative
  // value.
  if (c.apply_cmvn && (c.cmvn_shift.size() < size_t(c.feature_dim) || c.cmvn_scale.size() < size_t(c.feature_dim))) {
    std::snprintf(b, sizeof b, "the CMVN holds %zu shifts and %zu scales, fewer than the %d input features",
                  c.cmvn_shift.size(), c.cmvn_scale.size(), c.feature_dim);
    return b;
  }
  return {};
}

KaldiFbank::KaldiFbank(KaldiFbankConfig config) : config_(std::move(config)) {
  usable_ = kaldi_config_problem(config_).empty();
  if (!usable_) return;
  // The transform size is the smallest power of two that holds a frame: 400 samples give 512,
  // hence 257 bins.
  fft_size_ = 1;
  while (fft_size_ < config_.frame_length) fft_size_ *= 2;

  const int32_t bins = fft_size_ / 2 + 1;
  const int32_t n_mel = config_.num_mel_bins;
  banks_.assign(size_t(std::max(n_mel, 0)) * size_t(bins), 0.0f);
  const double mel_lo = mel_of(kLowFreq);
  const double mel_hi = mel_of(config_.sample_rate / 2.0);
  // The n_mel triangles need n_mel + 2 edges, so n_mel + 1 steps. Each filter peaks where the next
  // one begins. For 80 filters at 16000 Hz the step is about 34.67 mel.
  const double delta = (mel_hi - mel_lo) / (n_mel + 1);
  for (int32_t b = 0; b < n_mel; ++b) {
    const double l = hz_of(mel_lo + b * delta);
    const double c = hz_of(mel_lo + (b + 1) * delta);
    const double r = hz_of(mel_lo + (b + 2) * delta);
    for (int32_t k = 0; k < bins; ++k) {
      // Centre frequency of bin k; at 16000 Hz and size 512 the bins lie 31.25 Hz apart, so bin 32
      // is 1000 Hz. The slopes below are linear in hertz, not in mel.
      const double v = double(k) * config_.sample_rate / fft_size_;
      double w = 0.0;
      if (v > l && v <= c) w = (v - l) / (c - l);
      else if (v > c && v < r) w = (r - v) / (r - c);
      banks_[size_t(b) * size_t(bins) + size_t(k)] = float(std::max(w, 0.0));
    }
  }
  spans_.assign(size_t(std::max(n_mel, 0)), {0, 0});
  for (int32_t b = 0; b < n_mel; ++b) {
    const float* w = banks_.data() + size_t(b) * size_t(bins);
    // A filter too narrow to catch a bin ends with lo == hi, an empty span; compute then sums
    // nothing and writes the floor.
    int32_t lo = 0, hi = bins;
    while (lo < hi && w[lo] == 0.0f) ++lo;
    while (hi > lo && w[hi - 1] == 0.0f) --hi;
    spans_[size_t(b)] = {lo, hi};
  }

  const int32_t len = config_.frame_length;
  window_.assign(size_t(std::max(len, 0)), 1.0f);
  // A one-sample window stays at 1, since len - 1 would divide by zero.
  if (len > 1)
    for (int32_t i = 0; i < len; ++i) window_[size_t(i)] = float(0.54 - 0.46 * std::cos(2.0 * M_PI * i / (len - 1)));
}

int KaldiFbank::compute(const float* pcm, int64_t n_samples, std::vector<float>& out) const {
  const int32_t len = config_.frame_length;
  if (!usable_ || pcm == nullptr || n_samples < len || len < 1) {
    out.clear();
    return 0;
  }
  const int64_t shift = config_.frame_shift;
  // Only frames that lie wholly inside the input count: 16000 samples with length 400 and shift
  // 160 give 15600 / 160 + 1 = 98.
  const int64_t n_frames = shift > 0 ? (n_samples - len) / shift + 1 : 1;
  const int32_t n_mel = config_.num_mel_bins;
  const int32_t bins = fft_size_ / 2 + 1;
  const float scale = config_.upscale_samples ? 32768.0f : 1.0f;

  std::vector<float> fbank(static_cast<size_t>(n_frames) * size_t(n_mel));
  std::vector<float> frame(static_cast<size_t>(len));
  std::vector<std::complex<double>> buf(static_cast<size_t>(fft_size_));
  std::vector<float> power(static_cast<size_t>(bins));
  const kissfft<double> fft(size_t(fft_size_), false);
  std::vector<std::complex<double>> spec(static_cast<size_t>(fft_size_));

  for (int64_t t = 0; t < n_frames; ++t) {
    const float* src = pcm + t * shift;
    double sum = 0.0;
    for (int32_t i = 0; i < len; ++i) {
      frame[size_t(i)] = src[i] * scale;
      sum += frame[size_t(i)];
    }
    const float mean = float(sum / len);
    for (float& v : frame) v -= mean;
    // Runs backwards so that each sample is reduced by its predecessor's unmodified value; going
    // forwards would use values already filtered.
    for (int32_t i = len - 1; i > 0; --i) frame[size_t(i)] -= kPreemph * frame[size_t(i - 1)];
    // The first sample has no predecessor and stands in for it.
    frame[0] -= kPreemph * frame[0];
    // Clears the whole buffer so that the part past the frame, 400 to 511 in the example above, is
    // zero padding.
    std::fill(buf.begin(), buf.end(), std::complex<double>(0.0, 0.0));
    for (int32_t i = 0; i < len; ++i) buf[size_t(i)] = double(frame[size_t(i)] * window_[size_t(i)]);
    fft.transform(buf.data(), spec.data());
    for (int32_t k = 0; k < bins; ++k) power[size_t(k)] = float(std::norm(spec[size_t(k)]));
    float* row = fbank.data() + size_t(t) * size_t(n_mel);
    for (int32_t b = 0; b < n_mel; ++b) {
      const float* w = banks_.data() + size_t(b) * size_t(bins);
      float e = 0.0f;
      for (int32_t k = spans_[size_t(b)].first; k < spans_[size_t(b)].second; ++k) e += w[k] * power[size_t(k)];
      row[b] = std::log(std::max(e, kEnergyFloor));
    }
  }

  const int64_t lfr_n = std::max(config_.lfr_n, 1);
  const int64_t lfr_m = config_.lfr_m;
  // Rounds up so the last input frames are covered: 98 frames with lfr_n 6 give 17 rows.
  const int64_t T = (n_frames + lfr_n - 1) / lfr_n;
  const size_t dim = size_t(config_.feature_dim);
  out.assign(size_t(T) * dim, 0.0f);
  for (int64_t t = 0; t < T; ++t) {
    float* dst = out.data() + size_t(t) * dim;
    for (int64_t j = 0; j < lfr_m; ++j) {
      // Centres the stack on frame t * lfr_n and repeats the edge frames. With lfr_m 7, row 0
      // takes frames 0, 0, 0, 0, 1, 2, 3.
      const int64_t src = std::clamp<int64_t>(t * lfr_n + j - (lfr_m - 1) / 2, 0, n_frames - 1);
      const size_t offset = size_t(j) * size_t(n_mel);
      // feature_dim may be smaller than the full stack, and the excess is cut: with 80 mels and
      // 500 features, the seventh frame starts at 480 and contributes 20 values.
      const size_t count = std::min(size_t(n_mel), dim > offset ? dim - offset : 0);
      std::copy_n(fbank.data() + size_t(src) * size_t(n_mel), count, dst + offset);
    }
    if (config_.apply_cmvn)
      for (size_t d = 0; d < dim; ++d) dst[d] = (dst[d] + config_.cmvn_shift[d]) * config_.cmvn_scale[d];
  }
  return int(T);
}

vocrin_status check_kaldi_config(const char* who, const KaldiFbankConfig& c) {
  const std::string problem = kaldi_config_problem(c);
  if (problem.empty()) return VOCRIN_STATUS_OK;
  return load_error("%s: %s", who, problem.c_str());
}

std::unique_ptr<KaldiFbank> make_kaldi_fbank(KaldiFbankConfig&& config) {
  return std::make_unique<KaldiFbank>(std::move(config));
}

}  // namespace vocrin
