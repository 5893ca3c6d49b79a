// GigaAM's own log-mel front end: frames of the stored window without centring, power spectra on
// interleaved worker threads, one product with the stored filterbank, and ln clamped to
// [1e-9, 1e9].
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "core/graph_common.h"
#include "gigaam/gigaam.h"

namespace vocrin::gigaam {
namespace {

constexpr float kLogMin = 1e-9f, kLogMax = 1e9f;

// Transform of n values at in[0], in[stride], ... into re/im; scratch holds 2n floats.
void dft(const float* in, int n, int stride, float* re, float* im, float* scratch) {
  // Ends the recursion when n is a power of two; other lengths end at their odd factor below.
  if (n == 1) {
    re[0] = in[0];
    im[0] = 0.0f;
    return;
  }
  if (n % 2 != 0) {
    for (int k = 0; k < n; ++k) {
      double sr = 0.0, si = 0.0;
      for (int j = 0; j < n; ++j) {
        const double a = -2.0 * M_PI * double(k) * double(j) / double(n);
        const double x = in[size_t(j) * size_t(stride)];
        sr += x * std::cos(a);
        si += x * std::sin(a);
      }
      re[k] = float(sr);
      im[k] = float(si);
    }
    return;
  }
  // Even and odd samples are transformed separately by doubling the stride, so the input is never
  // copied or reordered.
  const int h = n / 2;
  float *er = scratch, *ei = scratch + h, *orr = scratch + n, *oi = scratch + n + h;
  // Both halves can share the deeper scratch, since the first has already left its result in er
  // and ei. The space for all levels together is what scratch_size returns.
  float* deeper = scratch + 2 * n;
  dft(in, h, stride * 2, er, ei, deeper);
  dft(in + stride, h, stride * 2, orr, oi, deeper);
  for (int k = 0; k < h; ++k) {
    const double a = -2.0 * M_PI * double(k) / double(n);
    const float wr = float(std::cos(a)), wi = float(std::sin(a));
    const float tr = wr * orr[k] - wi * oi[k], ti = wr * oi[k] + wi * orr[k];
    // The twiddle factor changes sign half a turn later, so one product serves both bins k and k +
    // h.
    re[k] = er[k] + tr;
    im[k] = ei[k] + ti;
    re[k + h] = er[k] - tr;
    im[k + h] = ei[k] - ti;
  }
}

// Scratch floats the transform of n needs: 2n at each halving.
size_t scratch_size(int n) {
  // For n = 320 the levels 320, 160, 80, 40, 20 and 10 need 640 + 320 + 160 + 80 + 40 + 20 = 1260
  // floats; the odd 5 is summed directly and needs none.
  size_t s = 0;
  while (n > 1 && n % 2 == 0) {
    s += size_t(2) * size_t(n);
    n /= 2;
  }
  return s + 2;
}

struct SpectrumJob {
  const FrontEnd* fe;
  const float* pcm;
  int frames, workers;
  float* power;  // frames rows of n_bins
};

// Worker w takes frames w, w + workers and so on: with 3 workers and 7 frames, worker 0 does 0, 3
// and 6. Each row of power has one writer, so no lock is needed, and each worker has its own
// buffers.
void spectrum_worker(const SpectrumJob& job, int w) {
  const FrontEnd& fe = *job.fe;
  std::vector<float> frame(size_t(fe.n_fft)), re(size_t(fe.n_fft)), im(size_t(fe.n_fft)),
      scratch(scratch_size(fe.n_fft));
  for (int t = w; t < job.frames; t += job.workers) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const float* s = job.pcm + size_t(t) * size_t(fe.hop_length);
    // The window fills the start of the frame and the rest up to n_fft stays zero, so win_length
    // must not exceed n_fft.
    for (int i = 0; i < fe.win_length; ++i) frame[size_t(i)] = s[i] * fe.window[size_t(i)];
    dft(frame.data(), fe.n_fft, 1, re.data(), im.data(), scratch.data());
    float* row = job.power + size_t(t) * size_t(fe.n_bins);
    for (int k = 0; k < fe.n_bins; ++k) row[k] = std::fma(re[size_t(k)], re[size_t(k)], im[size_t(k)] * im[size_t(k)]);
  }
}

}  // namespace

void fft(const float* in, int n, float* re, float* im) {
  if (n < 1) return;
  std::vector<float> scratch(scratch_size(n));
  dft(in, n, 1, re, im, scratch.data());
}

int frame_count(const FrontEnd& fe, int64_t n) {
  if (n < fe.win_length || fe.win_length < 1) return 0;
  if (fe.hop_length < 1) return 1;
  // Samples that do not fill a last window are dropped: n = 1000 with a window of 320 and a hop of
  // 160 gives 680 / 160 + 1 = 5 frames, ending at sample 959.
  return int((n - fe.win_length) / fe.hop_length + 1);
}

vocrin_status compute_features(const FrontEnd& fe, const float* pcm, int64_t n, std::vector<float>* out, int* frames,
                               int threads) {
  if (pcm == nullptr || n < fe.win_length || fe.win_length < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int F = frame_count(fe, n);
  *frames = F;
  out->assign(size_t(fe.num_mels) * size_t(F), 0.0f);
  std::vector<float> power(size_t(F) * size_t(fe.n_bins), 0.0f);
  int W = threads >= 1 ? threads : vocrin::resolve_threads(8);
  // More workers than frames would leave some with nothing to do.
  W = std::min(W, F);
  if (W < 2) W = 1;
  const SpectrumJob job{&fe, pcm, F, W, power.data()};
  std::vector<std::thread> started;
  try {
    for (int w = 1; w < W; ++w) started.emplace_back([&job, w] { spectrum_worker(job, w); });
  } catch (...) {
    // Destroying a joinable thread ends the process, so the threads already started are joined
    // before the exception goes on. They also still read job and power.
    for (auto& t : started) t.join();
    throw;
  }
  // The calling thread does share 0, so W workers need W - 1 new threads.
  spectrum_worker(job, 0);
  for (auto& t : started) t.join();
  // mel[b][t] = sum_k fb[b][k] * power[t][k]
  const int K = fe.n_bins;
  for (int b = 0; b < fe.num_mels; ++b) {
    const float* fb = fe.filterbank.data() + size_t(b) * size_t(K);
    float* dst = out->data() + size_t(b) * size_t(F);
    for (int t = 0; t < F; ++t) {
      const float* p = power.data() + size_t(t) * size_t(K);
      float acc = 0.0f;
      for (int k = 0; k < K; ++k) acc += fb[k] * p[k];
      // The lower limit keeps silence finite: zero energy becomes ln(1e-9), about -20.7, instead
      // of minus infinity.
      dst[t] = std::log(std::clamp(acc, kLogMin, kLogMax));
    }
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::gigaam
