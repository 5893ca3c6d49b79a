// Q8_0 products through vpdpbusd. A thread quantises the tokens of its item's chunk once (per
// block of 32 values: the scale amax / 127 rounded to half precision, the values rounded to the
// nearest integer, and -128 times their sum), then runs blocks of up to 6 tokens x 32 rows: per
// block of k, two int32 accumulators a token start from that correction (the weights are stored
// + 128, as unsigned bytes, against the signed activations), take 8 dot products of four bytes
// each, and are added to the F32 sums times the weight row's scale times the token's scale.
// Slices of a long inner size carry their sums in the output as linear.cpp's do; the epilogue
// (bias, activation, residual) runs on the registers after the last.
#include "q8_dots.h"

#ifdef VOCRIN_Q8_DOTS

#include <immintrin.h>

// (GCC 12 takes the undefined first operand of some AVX-512 intrinsics for an uninitialised value)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gelu_vec.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kTokens = 6;                          // tokens per register block
constexpr int64_t kSliceK = 768;                    // longest inner size in one pass
constexpr int64_t kChunkBytes = 256 * 1024;         // quantised activations per item and slice
constexpr int64_t kGroupBytes = 128 * 1024;         // packed weights per item and slice
constexpr int64_t kScaleBytes = kDotRows * int64_t(sizeof(float));

// The quantised tokens of one chunk: per token K values, and per block its scale and correction.
struct Quantised {
  std::vector<int8_t> q;
  std::vector<float> d;
  std::vector<int32_t> c;
  int64_t K = 0, B = 0;
  const int8_t* values(int64_t t) const { return q.data() + t * K; }
  const float* scales(int64_t t) const { return d.data() + t * B; }
  const int32_t* corrections(int64_t t) const { return c.data() + t * B; }
};

void quantise_row(const float* x, int64_t B, int8_t* q, float* d, int32_t* c) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  for (int64_t b = 0; b < B; ++b) {
    const __m512 v0 = _mm512_loadu_ps(x + b * kDotBlock), v1 = _mm512_loadu_ps(x + b * kDotBlock + kLanes);
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_andnot_ps(sign, v0), _mm512_andnot_ps(sign, v1)));
    // The scale as the product uses it: rounded to half precision.
    const __m128i h = _mm_cvtps_ph(_mm_set_ss(amax / 127.0f), _MM_FROUND_TO_NEAREST_INT);
    d[b] = _mm_cvtss_f32(_mm_cvtph_ps(h));
    const __m512 id = _mm512_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
    const __m512i i0 = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v0, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512i i1 = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v1, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kDotBlock), _mm512_cvtepi32_epi8(i0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kDotBlock + kLanes), _mm512_cvtepi32_epi8(i1));
    c[b] = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(i0, i1));
  }
}

void quantise(const ActivationRows& x, int64_t n0, int64_t n1, int64_t K, Quantised& out) {
  const int64_t T = n1 - n0, B = K / kDotBlock;
  out.K = K;
  out.B = B;
  if (out.q.size() < size_t(T * K)) out.q.resize(size_t(T * K));
  if (out.d.size() < size_t(T * B)) {
    out.d.resize(size_t(T * B));
    out.c.resize(size_t(T * B));
  }
  for (int64_t t = 0; t < T; ++t)
    quantise_row(x.at(n0 + t), B, out.q.data() + t * K, out.d.data() + t * B, out.c.data() + t * B);
}

struct Tail {
  Activation act;
  const float* res;
  int64_t res_stride;
};

// Blocks b0 .. b0 + nb of k; the sums start from the bias on the first slice and from the output
// after it, and the epilogue runs on the last.
struct Slice {
  int64_t b0, nb;
  bool first, last;
};

inline v16 as_v16(__m512 v) {
  v16 r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}
inline __m512 as_m512(v16 v) {
  __m512 r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}

// Tokens t .. t + NR of the chunk `xq` (output row n of them at `out`) against one panel.
template <int NR>
void block(const uint8_t* panel, const Quantised& xq, int64_t t, const Slice& sl, const float* bias, float* out,
           int64_t out_stride, const Tail& tail) {
  __m512 acc[NR][2];
  const __m512 b0 = bias != nullptr ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
  const __m512 b1 = bias != nullptr ? _mm512_loadu_ps(bias + kLanes) : _mm512_setzero_ps();
  const int8_t* xr[NR];
  const float* dr[NR];
  const int32_t* cr[NR];
  for (int j = 0; j < NR; ++j) {
    acc[j][0] = sl.first ? b0 : _mm512_loadu_ps(out + j * out_stride);
    acc[j][1] = sl.first ? b1 : _mm512_loadu_ps(out + j * out_stride + kLanes);
    xr[j] = xq.values(t + j);
    dr[j] = xq.scales(t + j);
    cr[j] = xq.corrections(t + j);
  }
  for (int64_t b = sl.b0; b < sl.b0 + sl.nb; ++b) {
    const uint8_t* at = panel + b * kDotPanelBlockBytes;
    const uint8_t* wq = at + kScaleBytes;
    __m512i s[NR][2];
    for (int j = 0; j < NR; ++j) s[j][0] = s[j][1] = _mm512_set1_epi32(cr[j][b]);
#pragma GCC unroll 8
    for (int g = 0; g < int(kDotBlock / 4); ++g) {
      const __m512i w0 = _mm512_loadu_si512(wq + g * 2 * 64), w1 = _mm512_loadu_si512(wq + g * 2 * 64 + 64);
      for (int j = 0; j < NR; ++j) {
        int32_t four;
        std::memcpy(&four, xr[j] + b * kDotBlock + 4 * g, sizeof four);
        const __m512i xv = _mm512_set1_epi32(four);
        s[j][0] = _mm512_dpbusd_epi32(s[j][0], w0, xv);
        s[j][1] = _mm512_dpbusd_epi32(s[j][1], w1, xv);
      }
    }
    const __m512 d0 = _mm512_loadu_ps(reinterpret_cast<const float*>(at));
    const __m512 d1 = _mm512_loadu_ps(reinterpret_cast<const float*>(at) + kLanes);
    for (int j = 0; j < NR; ++j) {
      const __m512 dx = _mm512_set1_ps(dr[j][b]);
      acc[j][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s[j][0]), _mm512_mul_ps(d0, dx), acc[j][0]);
      acc[j][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s[j][1]), _mm512_mul_ps(d1, dx), acc[j][1]);
    }
  }
  if (sl.last && tail.act != Activation::none)
    for (int j = 0; j < NR; ++j) {
      acc[j][0] = as_m512(activate16(tail.act, as_v16(acc[j][0])));
      acc[j][1] = as_m512(activate16(tail.act, as_v16(acc[j][1])));
    }
  if (sl.last && tail.res != nullptr)
    for (int j = 0; j < NR; ++j) {
      acc[j][0] = _mm512_add_ps(acc[j][0], _mm512_loadu_ps(tail.res + j * tail.res_stride));
      acc[j][1] = _mm512_add_ps(acc[j][1], _mm512_loadu_ps(tail.res + j * tail.res_stride + kLanes));
    }
  for (int j = 0; j < NR; ++j) {
    _mm512_storeu_ps(out + j * out_stride, acc[j][0]);
    _mm512_storeu_ps(out + j * out_stride + kLanes, acc[j][1]);
  }
}

using BlockFn = void (*)(const uint8_t*, const Quantised&, int64_t, const Slice&, const float*, float*, int64_t,
                         const Tail&);
const BlockFn kBlocks[kTokens + 1] = {nullptr, block<1>, block<2>, block<3>, block<4>, block<5>, block<6>};

}  // namespace

void pack_dot_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1) {
  const int64_t blocks = w->ne[0] / kDotBlock;
  for_each_q8_block(w, kDotRows, p0, p1, [&](int64_t p, int64_t b, int r, float scale, const int8_t* q) {
    uint8_t* to = out + (p * blocks + b) * kDotPanelBlockBytes;
    std::memcpy(to + r * sizeof(float), &scale, sizeof scale);
    for (int64_t k = 0; k < kDotBlock; ++k)
      to[kScaleBytes + (k / 4) * kDotRows * 4 + r * 4 + k % 4] = uint8_t(int(q[k]) + 128);
  });
}

void dot_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
              int nth, const Epilogue& e) {
  const int64_t B = packed->ne[0] / kDotPanelBlockBytes, K = B * kDotBlock, P = packed->ne[1];
  const int64_t slices = K > 4 * kSliceK / 3 ? (K + kSliceK - 1) / kSliceK : 1;
  const int64_t Bs = ((K + slices - 1) / slices + kDotBlock - 1) / kDotBlock;  // blocks per slice
  const int64_t Ks = Bs * kDotBlock;
  const int64_t chunk = std::max<int64_t>(kTokens, kChunkBytes / Ks / kTokens * kTokens);
  const int64_t chunks = (N + chunk - 1) / chunk;
  int64_t group = std::clamp<int64_t>(kGroupBytes / (Bs * kDotPanelBlockBytes), 1, P);
  // Few chunks (a few tokens): smaller groups, so that every thread has items to take.
  while (group > 1 && chunks * ((P + group - 1) / group) < 4 * nth) group = (group + 1) / 2;
  const int64_t groups = (P + group - 1) / group;
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
  float* out = static_cast<float*>(dst->data);
  const int64_t out_stride = dst->nb[1] / int64_t(sizeof(float));
  const float* res = e.residual != nullptr ? static_cast<const float*>(e.residual->data) : nullptr;
  const int64_t res_stride = e.residual != nullptr ? e.residual->nb[1] / int64_t(sizeof(float)) : 0;
  const uint8_t* weights = static_cast<const uint8_t*>(packed->data);
  thread_local Quantised xq;
  int64_t held = -1;  // the chunk in xq (this run's)
  WorkItems items(dst, nth, chunks * groups);
  for (int64_t w; items.next(w);) {
    const int64_t c = w / groups, c0 = c * chunk, c1 = std::min(N, c0 + chunk);
    const int64_t p0 = (w % groups) * group, p1 = std::min(P, p0 + group);
    if (held != c) {
      quantise(x, c0, c1, K, xq);
      held = c;
    }
    // The chunk's tokens in blocks of as even sizes as fit.
    const int64_t T = c1 - c0, blocks = (T + kTokens - 1) / kTokens;
    for (int64_t s = 0; s * Bs < B; ++s) {
      const Slice sl{s * Bs, std::min(Bs, B - s * Bs), s == 0, (s + 1) * Bs >= B};
      for (int64_t p = p0; p < p1; ++p) {
        const uint8_t* panel = weights + p * packed->nb[1];
        const int64_t m = p * kDotRows;
        for (int64_t i = 0; i < blocks; ++i) {
          const int64_t t = i * T / blocks, n = c0 + t;
          const int nr = int((i + 1) * T / blocks - t);
          const Tail tail{e.act, res != nullptr ? res + n * res_stride + m : nullptr, res_stride};
          kBlocks[nr](panel, xq, t, sl, bias != nullptr ? bias + m : nullptr, out + n * out_stride + m, out_stride,
                      tail);
        }
      }
    }
  }
}

}  // namespace vocrin::ggml_ext

#endif
