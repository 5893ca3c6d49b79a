/*
 * Turns mono PCM into log-mel features in two stages. The constructor validates the configuration
 * and prepares the window, the filterbank and the range of bins of every band; compute then only
 * reads these and keeps its working buffers local. Inside compute the signal runs through
 * pre-emphasis, padding, windowed transforms shared out over worker threads, projection onto the
 * bands, a logarithm and a normalisation. Power-of-two sizes take a double-precision real
 * transform, other sizes a single-precision complex one. A configuration that mel_config_problem
 * rejects leaves the object unusable, and compute refuses it.
 */
#include "core/mel_frontend.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <kissfft.hh>
#include <memory>
#include <thread>

#include "core/graph_common.h"
#include "core/names.h"

namespace vocrin {
namespace {

// n & (n - 1) clears the lowest set bit, so it is 0 when a single bit is set: 512 & 511 is 0, 400
// & 399 is 384. The n >= 1 test keeps out 0 and negative numbers.
bool is_pow2(int32_t n) { return n >= 1 && (n & (n - 1)) == 0; }

// Slaney's mel scale: linear below 1000 Hz, logarithmic above. The pieces meet at 15 mel (1000 /
// (200 / 3)), and 6400 Hz lies 27 steps higher, at 42.
double hz_to_mel(double f) {
  constexpr double f_sp = 200.0 / 3.0;
  if (f < 1000.0) return f / f_sp;
  return 15.0 + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}

// Inverse of hz_to_mel, so both must keep the same break point and constants: 15 mel gives 1000
// Hz, 42 mel gives 6400 Hz.
double mel_to_hz(double m) {
  constexpr double f_sp = 200.0 / 3.0;
  if (m < 15.0) return m * f_sp;
  return 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0);
}

// Runs work(worker) on `n` workers: the caller is worker 0.
template <class Work>
void run_workers(int32_t n, Work work) {
  // Each thread runs its own copy of `work`, but the lambdas passed in capture compute's locals by
  // reference, so the threads must be joined before this returns.
  std::vector<std::thread> threads;
  threads.reserve(size_t(std::max(n - 1, 0)));
  try {
    for (int32_t w = 1; w < n; ++w) threads.emplace_back(work, w);
  } catch (...) {
    // Destroying a joinable thread ends the program, so the threads already started are joined
    // before the failure to start another is passed on.
    for (auto& t : threads) t.join();
    throw;
  }
  work(0);
  for (auto& t : threads) t.join();
}

// Besides the scaling, the mode picks the logarithm and the frame count: per_utterance and global
// use log10 and may drop frames, the others use the natural logarithm and keep the full count.
enum class Norm { none, per_feature, per_utterance, global };

// An unknown name is not an error: it selects per_feature.
Norm norm_of(const std::string& s) {
  if (s == "none") return Norm::none;
  if (s == "per_utterance") return Norm::per_utterance;
  if (s == "global") return Norm::global;
  return Norm::per_feature;
}

// Owns a forward kiss_fft plan so that it is freed on every way out, exceptions included. Copying
// is disabled because two owners would free the same plan.
struct KissCfg {
  kiss_fft_cfg cfg = nullptr;
  explicit KissCfg(int n) : cfg(kiss_fft_alloc(n, 0, nullptr, nullptr)) {
    if (cfg == nullptr) throw std::bad_alloc();
  }
  ~KissCfg() { kiss_fft_free(cfg); }
  KissCfg(const KissCfg&) = delete;
  KissCfg& operator=(const KissCfg&) = delete;
};

std::string outside(const char* key, long long v, long long lo, long long hi) {
  char b[160];
  std::snprintf(b, sizeof b, "%s=%lld is outside [%lld, %lld]", key, v, lo, hi);
  return b;
}

}  // namespace

// The checks run in dependency order: n_fft comes first because it bounds win_length and
// hop_length and fixes the bin count the filterbank is measured against.
std::string mel_config_problem(const MelFrontendConfig& c, bool sizes_only) {
  if (c.n_fft < 1 || c.n_fft > kMaxFftSize) return outside(key::kFrontendNFft, c.n_fft, 1, kMaxFftSize);
  if (c.win_length < 1 || c.win_length > c.n_fft)
    return outside(key::kFrontendWinLength, c.win_length, 1, c.n_fft) + " (stt.frontend.n_fft)";
  if (c.hop_length < 1 || c.hop_length > c.n_fft)
    return outside(key::kFrontendHopLength, c.hop_length, 1, c.n_fft) + " (stt.frontend.n_fft)";
  if (c.num_mels < 1 || c.num_mels > kMaxMels) return outside(key::kFrontendNumMels, c.num_mels, 1, kMaxMels);
  if (c.sample_rate < kMinSampleRate || c.sample_rate > kMaxSampleRate)
    return outside(key::kFrontendSampleRate, c.sample_rate, kMinSampleRate, kMaxSampleRate);
  if (sizes_only) return {};
  char b[200];
  if (c.filterbank.empty()) {
    // The computed filterbank divides by the distance of neighbouring band edges.
    if (!std::isfinite(c.f_min) || !std::isfinite(c.f_max) || c.f_min < 0.0f || c.f_max <= c.f_min ||
        c.f_max > float(c.sample_rate)) {
      // The upper limit tested is the sample rate itself, not half of it: at 16000 Hz an f_max of
      // 8000 or 12000 passes, 16001 does not.
      std::snprintf(b, sizeof b, "%s=%g and %s=%g do not make a band within [0, %d Hz]", key::kFrontendFMin,
                    double(c.f_min), key::kFrontendFMax, double(c.f_max), c.sample_rate);
      return b;
    }
  } else if (c.filterbank.size() != size_t(c.num_mels) * size_t(c.n_fft / 2 + 1)) {
    // With 128 bands and n_fft 512 the table must hold 128 x 257 = 32896 values; compute indexes
    // it by these sizes without further checks.
    std::snprintf(b, sizeof b, "frontend.mel_filterbank holds %zu values, %s x (%s / 2 + 1) gives %zu",
                  c.filterbank.size(), key::kFrontendNumMels, key::kFrontendNFft,
                  size_t(c.num_mels) * size_t(c.n_fft / 2 + 1));
    return b;
  }
  const struct {
    const char* key;
    float v;
  } finite[] = {{key::kFrontendPreEmphasis, c.pre_emphasis},
                {"stt.frontend.global_log_mel_max", c.global_log_mel_max},
                {"stt.frontend.log_clamp_min", c.log_floor}};
  // This has to precede the sign test on log_floor, since a NaN compares false with 0 and would
  // pass there.
  for (const auto& f : finite)
    if (!std::isfinite(f.v)) {
      std::snprintf(b, sizeof b, "%s=%g is not a finite number", f.key, double(f.v));
      return b;
    }
  if (c.log_floor < 0.0f) {
    std::snprintf(b, sizeof b, "stt.frontend.log_clamp_min=%g is negative", double(c.log_floor));
    return b;
  }
  return {};
}

MelFrontend::MelFrontend(const MelFrontendConfig& config) : config_(config) {
  // The sizes below are used for allocation and division unchecked, so nothing is built until the
  // whole configuration has passed.
  usable_ = mel_config_problem(config_).empty();
  if (!usable_) return;
  const int32_t n_fft = config_.n_fft;
  const int32_t win = config_.win_length;
  n_bins_ = n_fft / 2 + 1;

  window_.assign(size_t(std::max(n_fft, 0)), 0.0);
  // The window sits in the middle of the n_fft-long frame with zeros around it: 400 in 512 starts
  // at 56 and ends at 455.
  const int32_t centre = (n_fft - win) / 2;
  if (config_.window_values.empty()) {
    // The periodic form divides by win, the symmetric one by win - 1, which brings its last value
    // back to 0. A symmetric window of length 1 would divide by 0 and gets the weight 1.
    const double d = config_.window == "hann_periodic" ? double(win) : double(win - 1);
    for (int32_t i = 0; i < win; ++i) {
      const double w = d > 0 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * i / d) : 1.0;
      window_[size_t(centre + i)] = w;
    }
  } else {
    // Without padding a supplied window starts at the frame's first sample, matching the unpadded
    // frame count, which needs just win_length samples per frame.
    const int32_t offset = config_.pad_mode == "none" ? 0 : centre;
    // Surplus values are ignored, and a shorter list leaves zeros at the end.
    const size_t count = std::min(size_t(win), config_.window_values.size());
    for (size_t i = 0; i < count; ++i) window_[size_t(offset) + i] = config_.window_values[i];
  }

  const int32_t n_mels = config_.num_mels;
  if (!config_.filterbank.empty()) {
    filterbank_ = config_.filterbank;
  } else {
    filterbank_.assign(size_t(n_mels) * size_t(n_bins_), 0.0f);
    const double mel_lo = hz_to_mel(config_.f_min);
    const double mel_hi = hz_to_mel(config_.f_max);
    // Neighbouring triangles share edges: band m rises from h[m] to h[m + 1] and falls to h[m +
    // 2], hence two more edges than bands. They are evenly spaced in mel, not in Hz.
    std::vector<double> h(static_cast<size_t>(n_mels) + 2);
    for (size_t i = 0; i < h.size(); ++i)
      h[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * double(i) / double(n_mels + 1));
    for (int32_t m = 0; m < n_mels; ++m) {
      // Scales the triangle to unit area over Hz, so wide high bands do not outweigh narrow low
      // ones: edges 100, 200 and 300 Hz give a peak of 2 / 200 = 0.01.
      const double enorm = 2.0 / (h[size_t(m) + 2] - h[size_t(m)]);
      for (int32_t k = 0; k < n_bins_; ++k) {
        const double f = double(k) * config_.sample_rate / n_fft;
        // The smaller of the two slopes is the triangle's height; outside the band one of them is
        // negative and the clamp makes the weight 0.
        const double lower = (f - h[size_t(m)]) / (h[size_t(m) + 1] - h[size_t(m)]);
        const double upper = (h[size_t(m) + 2] - f) / (h[size_t(m) + 2] - h[size_t(m) + 1]);
        filterbank_[size_t(m) * size_t(n_bins_) + size_t(k)] = float(std::max(0.0, std::min(lower, upper)) * enorm);
      }
    }
  }
  // Bands touch only a few bins: the projection walks just those.
  band_first_.assign(size_t(n_mels), 0);
  band_end_.assign(size_t(n_mels), 0);
  for (int32_t m = 0; m < n_mels; ++m) {
    const float* row = filterbank_.data() + size_t(m) * size_t(n_bins_);
    int32_t first = 0, end = n_bins_;
    while (first < n_bins_ && row[first] == 0.0f) ++first;
    while (end > first && row[end - 1] == 0.0f) --end;
    // A band without any weight ends with first == end == n_bins_, an empty range whose sum stays
    // 0. Zeros between non-zero weights remain inside the range.
    band_first_[size_t(m)] = first;
    band_end_[size_t(m)] = end;
  }
}

// Works in local buffers and writes the outputs at the very end, so a refusal leaves them as they
// were and calls on one object share read-only state.
vocrin_status MelFrontend::compute(const float* pcm, int64_t n_samples, std::vector<float>& out, int32_t* out_n_mels,
                                   int32_t* out_n_frames, int32_t n_threads, int32_t n_out_frames) const {
  if (!usable_ || pcm == nullptr || out_n_mels == nullptr || out_n_frames == nullptr || n_samples < 0)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t n = n_samples;
  const int32_t n_fft = config_.n_fft;
  const int32_t win = config_.win_length;
  const int64_t hop = config_.hop_length;
  const int32_t n_mels = config_.num_mels;
  const bool no_pad = config_.pad_mode == "none";
  const bool constant = config_.pad_mode == "constant";
  const bool reflect = !no_pad && !constant;
  const Norm norm = norm_of(config_.normalize);
  const int64_t pad = n_fft / 2;

  int64_t n_frames = 0;
  if (no_pad) {
    if (n < win) return VOCRIN_STATUS_INVALID_ARGUMENT;
    // Counts the windows that fit whole: 16000 samples with window 400 and hop 160 give 15600 /
    // 160 + 1 = 98. The test above keeps the difference from going negative.
    n_frames = (n - win) / hop + 1;
  } else {
    // For 16000 samples and hop 160 this is 101 frames, or 100 with ceil_frame_count.
    n_frames = config_.ceil_frame_count ? (n + hop - 1) / hop : n / hop + 1;
    if (n_frames < 2) return VOCRIN_STATUS_INVALID_ARGUMENT;
    // Reflection reads x[pad] on the left and x[n - 1 - pad] on the right, so n_fft 512 needs at
    // least 257 samples.
    if (reflect && n < pad + 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  int64_t keep = n_frames;
  if (norm == Norm::per_utterance || norm == Norm::global) {
    // The default drops the last frame, 101 becoming 100. A caller may ask for fewer frames or for
    // all n_frames, but not for more than were computed.
    keep = n_out_frames >= 1 ? n_out_frames : n_frames - 1;
    if (keep < 1 || keep > n_frames) return VOCRIN_STATUS_INVALID_ARGUMENT;
  }

  // Pre-emphasis on the unpadded signal.
  std::vector<double> x(static_cast<size_t>(n), 0.0);
  const double p = config_.pre_emphasis;
  for (int64_t i = 0; i < n; ++i) x[size_t(i)] = (p != 0.0 && i > 0) ? double(pcm[i]) - p * double(pcm[i - 1]) : pcm[i];

  int32_t threads = n_threads < 1 ? resolve_threads(8) : n_threads;
  // More workers than frames would have nothing to do.
  if (n_frames < threads) threads = int32_t(std::max<int64_t>(n_frames, 1));

  const bool log10_scale = norm == Norm::per_utterance || norm == Norm::global;
  std::vector<float> mel(static_cast<size_t>(n_mels) * size_t(n_frames), 0.0f);
  const size_t nf = size_t(n_frames);

  // Size 1 is a power of two as well, but its half-length transform would have length 0, so it
  // takes the other branch.
  if (is_pow2(n_fft) && n_fft >= 2) {
    // Signal with padding (or, unpadded, followed by n_fft - win_length zeros).
    std::vector<double> sig;
    if (no_pad) {
      // The last frame starts at n - win at the latest yet reads n_fft samples; the added zeros
      // keep that read inside the buffer.
      sig.assign(size_t(n + n_fft - win), 0.0);
      std::copy(x.begin(), x.end(), sig.begin());
    } else {
      sig.assign(size_t(n + 2 * pad), 0.0);
      std::copy(x.begin(), x.end(), sig.begin() + pad);
      if (reflect)
        for (int64_t i = 0; i < pad; ++i) {
          // The edge sample is not repeated: with pad 256, sig[0] is x[256], sig[255] is x[1] and
          // sig[256] is x[0]. On the right the mirror begins at x[n - 2].
          sig[size_t(i)] = x[size_t(pad - i)];
          sig[size_t(pad + n + i)] = x[size_t(n - 2 - i)];
        }
    }
    const int32_t half = n_fft / 2;
    const kissfft<double> fft(size_t(half), false);
    std::vector<float> power(nf * size_t(n_bins_));
    std::vector<std::vector<double>> frame_buf(static_cast<size_t>(threads), std::vector<double>(static_cast<size_t>(n_fft)));
    std::vector<std::vector<std::complex<double>>> spec_buf(static_cast<size_t>(threads),
                                                            std::vector<std::complex<double>>(static_cast<size_t>(half)));
    run_workers(threads, [&](int32_t w) {
      double* frame = frame_buf[size_t(w)].data();
      std::complex<double>* spec = spec_buf[size_t(w)].data();
      // Frames are dealt out in turn: of 4 workers, worker 1 takes 1, 5, 9 and so on. No two write
      // the same power row, so no lock is needed.
      for (int64_t f = w; f < n_frames; f += threads) {
        const double* src = sig.data() + f * hop;
        for (int32_t i = 0; i < n_fft; ++i) frame[i] = src[i] * window_[size_t(i)];
        fft.transform_real(frame, spec);
        float* row = power.data() + size_t(f) * size_t(n_bins_);
        // transform_real packs two purely real results into spec[0]: the zero-frequency bin as the
        // real part and the bin at half the sample rate as the imaginary part.
        row[0] = float(spec[0].real() * spec[0].real());
        row[half] = float(spec[0].imag() * spec[0].imag());
        for (int32_t k = 1; k < half; ++k) row[k] = float(std::norm(spec[k]));
      }
    });
    for (int32_t m = 0; m < n_mels; ++m) {
      const float* wrow = filterbank_.data() + size_t(m) * size_t(n_bins_);
      const int32_t k0 = band_first_[size_t(m)], k1 = band_end_[size_t(m)];
      for (size_t f = 0; f < nf; ++f) {
        const float* prow = power.data() + f * size_t(n_bins_);
        float acc = 0.0f;
        for (int32_t k = k0; k < k1; ++k) acc += wrow[k] * prow[k];
        double v;
        // The logarithm never sees 0. Silence gives -10 on the log10 scale, ln(log_floor) when a
        // floor is set, and otherwise ln(2^-24), about -16.64.
        if (log10_scale) v = std::log10(std::max(double(acc), 1e-10));
        else if (config_.log_floor > 0.0f) v = std::log(std::max(acc, config_.log_floor));
        else v = std::log(double(acc) + 0x1p-24);
        mel[size_t(m) * nf + f] = float(v);
      }
    }
  } else {
    // Single precision on kissfft for any other size; every mode pads n_fft/2 on each side.
    std::vector<float> sig(static_cast<size_t>(n + 2 * pad + n_fft), 0.0f);
    for (int64_t i = 0; i < n; ++i) sig[size_t(pad + i)] = float(x[size_t(i)]);
    if (reflect)
      for (int64_t i = 0; i < pad; ++i) {
        sig[size_t(i)] = float(x[size_t(pad - i)]);
        sig[size_t(pad + n + i)] = float(x[size_t(n - 2 - i)]);
      }
    std::vector<float> win_f(window_.begin(), window_.end());
    const KissCfg cfg(n_fft);
    std::vector<std::vector<kiss_fft_cpx>> in_buf(static_cast<size_t>(threads), std::vector<kiss_fft_cpx>(static_cast<size_t>(n_fft)));
    std::vector<std::vector<kiss_fft_cpx>> out_buf(static_cast<size_t>(threads), std::vector<kiss_fft_cpx>(static_cast<size_t>(n_fft)));
    std::vector<std::vector<float>> power_buf(static_cast<size_t>(threads), std::vector<float>(static_cast<size_t>(n_bins_)));
    run_workers(threads, [&](int32_t w) {
      kiss_fft_cpx* in = in_buf[size_t(w)].data();
      kiss_fft_cpx* spec = out_buf[size_t(w)].data();
      float* pw = power_buf[size_t(w)].data();
      for (int64_t f = w; f < n_frames; f += threads) {
        // For an odd n_fft the two pads add up to n_fft - 1, so a frame starting at n reads one
        // sample beyond them; the buffer's extra n_fft zeros cover that.
        const float* src = sig.data() + f * hop;
        for (int32_t i = 0; i < n_fft; ++i) in[i] = kiss_fft_cpx{src[i] * win_f[size_t(i)], 0.0f};
        kiss_fft(cfg.cfg, in, spec);
        // The spectrum of a real signal is mirrored, so the first n_fft / 2 + 1 bins hold all the
        // power needed.
        for (int32_t k = 0; k < n_bins_; ++k) pw[k] = spec[k].r * spec[k].r + spec[k].i * spec[k].i;
        for (int32_t m = 0; m < n_mels; ++m) {
          const float* wrow = filterbank_.data() + size_t(m) * size_t(n_bins_);
          double acc = 0.0;
          for (int32_t k = band_first_[size_t(m)]; k < band_end_[size_t(m)]; ++k) acc += double(wrow[k]) * pw[k];
          const double v = log10_scale ? std::log10(std::max(acc, 1e-10)) : std::log(acc + 0x1p-24);
          mel[size_t(m) * nf + size_t(f)] = float(v);
        }
      }
    });
  }

  std::vector<float> result;
  if (norm == Norm::none) {
    // Clears the frames from n / hop on: 16000 samples at hop 160 give 101 frames, and frame 100
    // becomes 0.
    if (!no_pad)
      for (int64_t f = n / hop; f < n_frames; ++f)
        for (int32_t m = 0; m < n_mels; ++m) mel[size_t(m) * nf + size_t(f)] = 0.0f;
    result = std::move(mel);
  } else if (norm == Norm::per_utterance || norm == Norm::global) {
    const size_t k = size_t(keep);
    double top = config_.global_log_mel_max;
    if (norm == Norm::per_utterance) {
      // The peak is searched in the kept frames alone, so a dropped last frame cannot shift the
      // scale.
      top = -INFINITY;
      for (int32_t m = 0; m < n_mels; ++m)
        for (size_t f = 0; f < k; ++f) top = std::max(top, double(mel[size_t(m) * nf + f]));
    }
    // Values are held to at most 8 below the peak, then mapped by (v + 4) / 4: a peak of 1.5
    // becomes 1.375 and the lowest value, -6.5, becomes -0.625.
    result.resize(size_t(n_mels) * k);
    for (int32_t m = 0; m < n_mels; ++m)
      for (size_t f = 0; f < k; ++f)
        result[size_t(m) * k + f] = float((std::max(double(mel[size_t(m) * nf + f]), top - 8.0) + 4.0) / 4.0);
  } else {
    // With constant padding the last frame is left out of the statistics and set to 0 below.
    const size_t u = nf - (constant ? 1 : 0);
    for (int32_t m = 0; m < n_mels; ++m) {
      float* row = mel.data() + size_t(m) * nf;
      if (u < 2) {
        // No spread to measure over a single frame: the features are 0.
        std::fill(row, row + u, 0.0f);
      } else {
        double sum = 0.0;
        for (size_t f = 0; f < u; ++f) sum += row[f];
        const double mean = sum / double(u);
        double sq = 0.0;
        for (size_t f = 0; f < u; ++f) sq += (row[f] - mean) * (row[f] - mean);
        // Sample deviation, divided by u - 1; the small addend prevents a division by 0 for a band
        // that never changes.
        const double denom = std::sqrt(sq / double(u - 1)) + double(1e-5f);
        for (size_t f = 0; f < u; ++f) row[f] = float((row[f] - mean) / denom);
      }
      if (constant) row[nf - 1] = 0.0f;
    }
    result = std::move(mel);
  }

  out = std::move(result);
  *out_n_mels = n_mels;
  *out_n_frames = int32_t(keep);
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin
