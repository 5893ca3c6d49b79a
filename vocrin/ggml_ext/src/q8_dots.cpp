// Q8_0 products through integer dot products. A thread quantises the tokens of its item's chunk
// once (per block of 32 values: a scale from the block's largest magnitude, the values rounded
// to the nearest integer), then runs blocks of up to 6 tokens against the panels; per
// block of k each token's int32 sums are exact and are added to its F32 sums times the weight
// row's scale times the token's scale. Slices of a long inner size carry their sums in the
// output as linear.cpp's do; the epilogue (bias, activation, residual) runs after the last.
// With VNNI (vpdpbusd) the activations are quantised to 8 bits as the stock Q8_0 product
// quantises them (the scale amax / 127 rounded to half precision), a block is 6 tokens x 32 rows
// in registers, and the quantised values keep -128 times their sum as the correction for the
// weights' + 128. With AVX2 (vpmaddwd, which multiplies 16-bit values) they are quantised to 16
// bits (the scale amax / 32767, a float), so the products stay within F32 rounding of the
// widened weights' product; a block is 6 tokens x 16 rows: twelve int32 accumulators fill the
// registers with the weights and the token, so the F32 sums wait in the L1 cache between blocks
// of k; the quantised values of each block of tokens lie as [block of k][pair of k][token]
// pairs of 16-bit values, one broadcast a token and pair. The K-quants' panels (AVX2) take the same
// step with their own scales: per half block for Q6_K, and for Q4_K and Q5_K the rows' minimums
// times each token's sum of the block subtracted.
#include "q8_dots.h"

#ifdef VOCRIN_Q8_DOTS

#include <immintrin.h>

#ifdef VOCRIN_Q8_VNNI
// (GCC 12 takes the undefined first operand of some AVX-512 intrinsics for an uninitialised value)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

#ifdef VOCRIN_Q8_VNNI
// The rounding of a block's scale amax / 127 that the product uses: to half precision.
inline float half_scale(float amax) { return _cvtsh_ss(_cvtss_sh(amax / 127.0f, _MM_FROUND_TO_NEAREST_INT)); }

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
    d[b] = half_scale(amax);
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

// h: the first of the panel's rows the block takes (always 0: a block takes all 32).
template <int NR>
void rows_block(const uint8_t* panel, int, const Quantised& xq, int64_t t, const Slice& sl, const float* bias,
                float* out, int64_t out_stride, const Tail& tail) {
  block<NR>(panel, xq, t, sl, bias, out, out_stride, tail);
}
constexpr int kPassRows = kDotRows;  // panel rows per block
constexpr int64_t kValueBytes = 1;   // bytes per quantised value

void pack_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1) {
  const int64_t blocks = w->ne[0] / kDotBlock;
  for_each_q8_block(w, kDotRows, p0, p1, [&](int64_t p, int64_t b, int r, float scale, const int8_t* q) {
    uint8_t* to = out + (p * blocks + b) * kDotPanelBlockBytes;
    std::memcpy(to + r * sizeof(float), &scale, sizeof scale);
    for (int64_t k = 0; k < kDotBlock; ++k)
      to[kScaleBytes + (k / 4) * kDotRows * 4 + r * 4 + k % 4] = uint8_t(int(q[k]) + 128);
  });
}
#else
// The quantised tokens of one chunk, in blocks of tokens as the product takes them (block i of
// `blocks`: tokens i T / blocks ..): a block of NR tokens from token t holds its values from
// t K / 2 on as [block of k][pair of k][token], each pair two 16-bit values in one int32, and its
// scales from t B on as [block of k][token].
struct Quantised {
  std::vector<int32_t> q;
  std::vector<float> d, sum;
  int64_t K = 0, B = 0;
  const int32_t* values(int64_t t) const { return q.data() + t * (K / 2); }
  const float* scales(int64_t t) const { return d.data() + t * B; }
  const float* sums(int64_t t) const { return sum.data() + t * B; }
};

constexpr int64_t kPairs = kDotBlock / 2;  // pairs of k per block
// Activations are quantised to 16 bits, amax to 32767: vpmaddwd multiplies 16-bit values either
// way, and a block's 32 products of at most 127 x 32767 sum to less than 2^27.
constexpr float kLevels = 32767.0f;

// Token row x into the block at `q` (its values) and `d` (its scales) as token j of nr, and
// into `sum` (when not null) each block's sum of the values as they are.
void quantise_row(const float* x, int64_t B, int j, int nr, int32_t* q, float* d, float* sum) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int64_t b = 0; b < B; ++b) {
    __m256 v[4], m = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(x + b * kDotBlock + 8 * i);
      m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
    }
    if (sum != nullptr) {
      const __m256 t = _mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3]));
      __m128 t4 = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
      t4 = _mm_add_ps(t4, _mm_movehl_ps(t4, t4));
      t4 = _mm_add_ss(t4, _mm_movehdup_ps(t4));
      sum[b * nr + j] = _mm_cvtss_f32(t4);
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    d[b * nr + j] = amax / kLevels;
    const __m256 id = _mm256_set1_ps(amax != 0.0f ? kLevels / amax : 0.0f);
    __m256i i32[4];
    for (int i = 0; i < 4; ++i) i32[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], id));  // to nearest, ties to even
    // 16-bit values in order of k (the packs interleave 128-bit lanes; the permutes undo it)
    alignas(32) int32_t pairs[kPairs];
    _mm256_store_si256(reinterpret_cast<__m256i*>(pairs),
                       _mm256_permute4x64_epi64(_mm256_packs_epi32(i32[0], i32[1]), 0xd8));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + 8),
                       _mm256_permute4x64_epi64(_mm256_packs_epi32(i32[2], i32[3]), 0xd8));
    for (int64_t g = 0; g < kPairs; ++g) q[(b * kPairs + g) * nr + j] = pairs[g];
  }
}

void quantise(const ActivationRows& x, int64_t n0, int64_t n1, int64_t K, Quantised& out, bool sums) {
  const int64_t T = n1 - n0, B = K / kDotBlock, blocks = (T + kTokens - 1) / kTokens;
  out.K = K;
  out.B = B;
  if (out.q.size() < size_t(T * K / 2)) out.q.resize(size_t(T * K / 2));
  if (out.d.size() < size_t(T * B)) out.d.resize(size_t(T * B));
  if (sums && out.sum.size() < size_t(T * B)) out.sum.resize(size_t(T * B));
  for (int64_t i = 0; i < blocks; ++i) {
    const int64_t t0 = i * T / blocks, t1 = (i + 1) * T / blocks;
    for (int64_t t = t0; t < t1; ++t)
      quantise_row(x.at(n0 + t), B, int(t - t0), int(t1 - t0), out.q.data() + t0 * (K / 2), out.d.data() + t0 * B,
                   sums ? out.sum.data() + t0 * B : nullptr);
  }
}

// 16 weights of 8 rows and two values of k, widened to 16 bits: w0 rows 0-7, w1 rows 8-15.
inline void load_pairs(const int8_t* w, __m256i& w0, __m256i& w1) {
  asm("vpmovsxbw %[a], %[w0]\n\tvpmovsxbw %[b], %[w1]"
      : [w0] "=x"(w0), [w1] "=x"(w1)
      : [a] "m"(*reinterpret_cast<const int8_t(*)[16]>(w)), [b] "m"(*reinterpret_cast<const int8_t(*)[16]>(w + 16)));
}
// s0, s1 += the token's pair x times w0, w1, summed over the pair. As one statement the compiler
// keeps it in order (as intrinsics it loads every token's broadcast first and spills sums).
inline void token_pairs(const int32_t* x, __m256i w0, __m256i w1, __m256i& s0, __m256i& s1) {
  __m256i xv, t;
  asm("vpbroadcastd %[x], %[xv]\n\t"
      "vpmaddwd %[xv], %[w0], %[t]\n\t"
      "vpaddd %[t], %[s0], %[s0]\n\t"
      "vpmaddwd %[xv], %[w1], %[t]\n\t"
      "vpaddd %[t], %[s1], %[s1]"
      : [s0] "+x"(s0), [s1] "+x"(s1), [xv] "=&x"(xv), [t] "=&x"(t)
      : [x] "m"(*x), [w0] "x"(w0), [w1] "x"(w1));
}

// s = the sums over pairs G0 .. G1 of a block of k: the weights at `wq` ([pair][row][2]) times the
// tokens' pairs at `xb` ([pair][token]).
template <int NR, int G0, int G1>
inline void sum_pairs(const int8_t* wq, const int32_t* xb, __m256i (&s)[NR][2]) {
  for (int j = 0; j < NR; ++j) s[j][0] = s[j][1] = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int g = G0; g < G1; ++g) {
    __m256i w0, w1;
    load_pairs(wq + g * 2 * kDotRows, w0, w1);
    for (int j = 0; j < NR; ++j) token_pairs(xb + g * NR + j, w0, w1, s[j][0], s[j][1]);
  }
}

// acc += s times the rows' scales `d` (16 floats) times each token's scale.
template <int NR>
inline void scale_into(float (&acc)[NR][16], __m256i (&s)[NR][2], const float* d, const float* db) {
  const __m256 d0 = _mm256_loadu_ps(d), d1 = _mm256_loadu_ps(d + 8);
  for (int j = 0; j < NR; ++j) {
    const __m256 dx = _mm256_set1_ps(db[j]);
    _mm256_store_ps(acc[j], _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[j][0]), _mm256_mul_ps(d0, dx), _mm256_load_ps(acc[j])));
    _mm256_store_ps(acc[j] + 8,
                    _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[j][1]), _mm256_mul_ps(d1, dx), _mm256_load_ps(acc[j] + 8)));
  }
}

// The panels' kinds: Q8_0 (one scale a row and block), K-quants with a scale and a subtracted
// minimum a row and block (Q4_K, Q5_K), K-quants with a scale a row and half block (Q6_K).
enum Kind { kQ8 = 0, kScaleMin = 1, kHalves = 2 };

// Rows h .. h + 16 of one panel against tokens t .. t + NR of the chunk `xq` (output row n of
// them at `out`).
template <int NR, int kind>
void rows_block(const uint8_t* panel, int h, const Quantised& xq, int64_t t, const Slice& sl, const float* bias,
                float* out, int64_t out_stride, const Tail& tail) {
  constexpr int64_t kBytes = kind == kQ8 ? kDotPanelBlockBytes : kKPanelBlockBytes;
  constexpr int64_t kValuesAt = kind == kQ8 ? kScaleBytes : 2 * kScaleBytes;
  alignas(32) float acc[NR][16];
  for (int j = 0; j < NR; ++j)
    if (!sl.first) std::memcpy(acc[j], out + j * out_stride, sizeof acc[j]);
    else if (bias != nullptr) std::memcpy(acc[j], bias, sizeof acc[j]);
    else std::fill(acc[j], acc[j] + 16, 0.0f);
  const int32_t* xb = xq.values(t) + sl.b0 * kPairs * NR;
  const float* db = xq.scales(t) + sl.b0 * NR;
  const float* sb = kind == kScaleMin ? xq.sums(t) + sl.b0 * NR : nullptr;
  for (int64_t b = sl.b0; b < sl.b0 + sl.nb; ++b, xb += kPairs * NR, db += NR) {
    const uint8_t* at = panel + b * kBytes;
    const int8_t* wq = reinterpret_cast<const int8_t*>(at + kValuesAt) + 2 * h;
    const float* first = reinterpret_cast<const float*>(at) + h;
    __m256i s[NR][2];
    if constexpr (kind == kHalves) {
      sum_pairs<NR, 0, int(kPairs / 2)>(wq, xb, s);
      scale_into<NR>(acc, s, first, db);
      sum_pairs<NR, int(kPairs / 2), int(kPairs)>(wq, xb, s);
      scale_into<NR>(acc, s, first + kDotRows, db);
    } else {
      sum_pairs<NR, 0, int(kPairs)>(wq, xb, s);
      scale_into<NR>(acc, s, first, db);
    }
    if constexpr (kind == kScaleMin) {
      // minus the rows' minimums times each token's sum of the block
      const __m256 m0 = _mm256_loadu_ps(first + kDotRows), m1 = _mm256_loadu_ps(first + kDotRows + 8);
      for (int j = 0; j < NR; ++j) {
        const __m256 sx = _mm256_set1_ps(sb[j]);
        _mm256_store_ps(acc[j], _mm256_fnmadd_ps(m0, sx, _mm256_load_ps(acc[j])));
        _mm256_store_ps(acc[j] + 8, _mm256_fnmadd_ps(m1, sx, _mm256_load_ps(acc[j] + 8)));
      }
      sb += NR;
    }
  }
  for (int j = 0; j < NR; ++j) {
    v8 a0 = load8(acc[j]), a1 = load8(acc[j] + 8);
    if (sl.last && tail.act != Activation::none) {
      a0 = activate8(tail.act, a0);
      a1 = activate8(tail.act, a1);
    }
    if (sl.last && tail.res != nullptr) {
      a0 += load8(tail.res + j * tail.res_stride);
      a1 += load8(tail.res + j * tail.res_stride + 8);
    }
    store8(out + j * out_stride, a0);
    store8(out + j * out_stride + 8, a1);
  }
}
constexpr int kPassRows = 16;       // panel rows per block
constexpr int64_t kValueBytes = 2;  // bytes per quantised value

void pack_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1) {
  const int64_t blocks = w->ne[0] / kDotBlock;
  for_each_q8_block(w, kDotRows, p0, p1, [&](int64_t p, int64_t b, int r, float scale, const int8_t* q) {
    uint8_t* to = out + (p * blocks + b) * kDotPanelBlockBytes;
    std::memcpy(to + r * sizeof(float), &scale, sizeof scale);
    for (int64_t k = 0; k < kDotBlock; ++k) to[kScaleBytes + (k / 2) * kDotRows * 2 + r * 2 + k % 2] = uint8_t(q[k]);
  });
}

// Block j (of 8) of 32 values of a K-quant superblock as the panels hold it: q[32] and the two
// floats (see kKPanelBlockBytes), so that first * q - second (Q4_K, Q5_K) or first * q, second * q
// (Q6_K, the two halves) is the type's dequantised value.
inline float half_at(const uint8_t* p) {
  ggml_fp16_t h;
  std::memcpy(&h, p, sizeof h);
  return ggml_fp16_to_fp32(h);
}
void decode_k_block(ggml_type type, const uint8_t* sb, int j, int8_t* q, float& first, float& second) {
  if (type == GGML_TYPE_Q6_K) {  // ql[128], qh[64], 16 signed scales, d
    const uint8_t *ql = sb + 64 * (j / 4) + 32 * (j % 4 % 2), *qh = sb + 128 + 32 * (j / 4);
    const int nibble = 4 * (j % 4 / 2), high = 2 * (j % 4);
    for (int i = 0; i < 32; ++i) q[i] = int8_t((((ql[i] >> nibble) & 0xF) | (((qh[i] >> high) & 3) << 4)) - 32);
    const int8_t* sc = reinterpret_cast<const int8_t*>(sb + 192);
    const float d = half_at(sb + 208);
    first = d * float(sc[2 * j]);
    second = d * float(sc[2 * j + 1]);
    return;
  }
  // Q4_K, Q5_K: d, dmin, 12 bytes of 6-bit scales and minimums, (Q5_K: qh[32]), qs[128]
  const uint8_t* sc = sb + 4;
  int scale, min;
  if (j < 4) {
    scale = sc[j] & 63;
    min = sc[j + 4] & 63;
  } else {
    scale = (sc[j + 4] & 0xF) | ((sc[j - 4] >> 6) << 4);
    min = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4);
  }
  first = half_at(sb) * float(scale);
  second = half_at(sb + 2) * float(min);
  const bool five = type == GGML_TYPE_Q5_K;
  const uint8_t* qs = sb + (five ? 48 : 16) + 32 * (j / 2);
  for (int i = 0; i < 32; ++i) {
    int v = (qs[i] >> (4 * (j % 2))) & 0xF;
    if (five) v |= ((sb[16 + i] >> j) & 1) << 4;
    q[i] = int8_t(v);
  }
}
#endif

using BlockFn = void (*)(const uint8_t*, int, const Quantised&, int64_t, const Slice&, const float*, float*, int64_t,
                         const Tail&);
#ifdef VOCRIN_K_DOTS
template <int kind>
constexpr BlockFn kKindBlocks[kTokens + 1] = {nullptr,
                                              rows_block<1, kind>,
                                              rows_block<2, kind>,
                                              rows_block<3, kind>,
                                              rows_block<4, kind>,
                                              rows_block<5, kind>,
                                              rows_block<6, kind>};
const BlockFn* const kBlocksOf[3] = {kKindBlocks<kQ8>, kKindBlocks<kScaleMin>, kKindBlocks<kHalves>};
#else
const BlockFn kBlocks[kTokens + 1] = {nullptr,       rows_block<1>, rows_block<2>, rows_block<3>,
                                      rows_block<4>, rows_block<5>, rows_block<6>};
const BlockFn* const kBlocksOf[1] = {kBlocks};
#endif

}  // namespace

void pack_dot_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1) { pack_panels(w, out, p0, p1); }

#ifdef VOCRIN_K_DOTS
bool k_panels(ggml_type t) {
  // (the superblocks' byte layouts below)
  return (t == GGML_TYPE_Q4_K && ggml_type_size(t) == 144) || (t == GGML_TYPE_Q5_K && ggml_type_size(t) == 176) ||
         (t == GGML_TYPE_Q6_K && ggml_type_size(t) == 210);
}

ggml_type k_panel_type(ggml_type t) { return t == GGML_TYPE_Q6_K ? GGML_TYPE_I32 : GGML_TYPE_I16; }

void pack_k_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1) {
  const int64_t blocks = w->ne[0] / kDotBlock;
  const size_t super = ggml_type_size(w->type);
  for (int64_t p = p0; p < p1; ++p)
    for (int64_t b = 0; b < blocks; ++b) {
      uint8_t* to = out + (p * blocks + b) * kKPanelBlockBytes;
      for (int r = 0; r < kDotRows; ++r) {
        const uint8_t* sb =
            static_cast<const uint8_t*>(w->data) + (p * kDotRows + r) * w->nb[1] + size_t(b / 8) * super;
        int8_t q[kDotBlock];
        float first, second;
        decode_k_block(w->type, sb, int(b % 8), q, first, second);
        std::memcpy(to + r * sizeof(float), &first, sizeof first);
        std::memcpy(to + kScaleBytes + r * sizeof(float), &second, sizeof second);
        for (int64_t k = 0; k < kDotBlock; ++k)
          to[2 * kScaleBytes + (k / 2) * kDotRows * 2 + r * 2 + k % 2] = uint8_t(q[k]);
      }
    }
}
#endif

void dot_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
              int nth, const Epilogue& e) {
#ifdef VOCRIN_K_DOTS
  const int kind = packed->type == GGML_TYPE_I8 ? kQ8 : packed->type == GGML_TYPE_I16 ? kScaleMin : kHalves;
  const int64_t block_bytes = kind == kQ8 ? kDotPanelBlockBytes : kKPanelBlockBytes;
#else
  const int kind = 0;
  const int64_t block_bytes = kDotPanelBlockBytes;
#endif
  const BlockFn* const blocks_of = kBlocksOf[kind];
  const int64_t B = int64_t(packed->nb[1]) / block_bytes, K = B * kDotBlock, P = packed->ne[1];
  const int64_t slices = K > 4 * kSliceK / 3 ? (K + kSliceK - 1) / kSliceK : 1;
  const int64_t Bs = ((K + slices - 1) / slices + kDotBlock - 1) / kDotBlock;  // blocks per slice
  const int64_t Ks = Bs * kDotBlock;
  const int64_t chunk = std::max<int64_t>(kTokens, kChunkBytes / (Ks * kValueBytes) / kTokens * kTokens);
  const int64_t chunks = (N + chunk - 1) / chunk;
  int64_t group = std::clamp<int64_t>(kGroupBytes / (Bs * block_bytes), 1, P);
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
#ifdef VOCRIN_K_DOTS
      quantise(x, c0, c1, K, xq, kind == kScaleMin);
#else
      quantise(x, c0, c1, K, xq);
#endif
      held = c;
    }
    // The chunk's tokens in blocks of as even sizes as fit.
    const int64_t T = c1 - c0, blocks = (T + kTokens - 1) / kTokens;
    for (int64_t s = 0; s * Bs < B; ++s) {
      const Slice sl{s * Bs, std::min(Bs, B - s * Bs), s == 0, (s + 1) * Bs >= B};
      for (int64_t p = p0; p < p1; ++p) {
        const uint8_t* panel = weights + p * packed->nb[1];
        for (int h = 0; h < kDotRows; h += kPassRows) {
          const int64_t m = p * kDotRows + h;
          for (int64_t i = 0; i < blocks; ++i) {
            const int64_t t = i * T / blocks, n = c0 + t;
            const int nr = int((i + 1) * T / blocks - t);
            const Tail tail{e.act, res != nullptr ? res + n * res_stride + m : nullptr, res_stride};
            blocks_of[nr](panel, h, xq, t, sl, bias != nullptr ? bias + m : nullptr, out + n * out_stride + m,
                          out_stride, tail);
          }
        }
      }
    }
  }
}


}  // namespace vocrin::ggml_ext

#endif
