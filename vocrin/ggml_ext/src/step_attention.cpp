// Attention of one query per head over a key/value cache, whose heads may each serve a group of
// query heads, for one or more sequences side by side. The keys are cut into chunks; a work item
// is one chunk of one sequence for every head: its scores (base 2), their maximum, sum and
// weighted values per head go to the node's scratch behind the output, and the thread that finishes last merges
// the chunks of every head into the output. A head size that is not a multiple of 16 is padded
// with zeros inside: the last vector of a query, key or value row is loaded with zeros past the
// row's end, and the padding of the partial results is never merged.
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml_ext/attention.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int64_t kChunk = 64;         // keys per work item
constexpr float kLog2e = 1.44269504f;
constexpr int64_t kMaxHd = 8 * kLanes;
constexpr int64_t kMaxHeads = 64;

int64_t chunks(int64_t Tk) { return (Tk + kChunk - 1) / kChunk; }

// The head size rounded up to whole vectors.
int64_t padded(int64_t hd) { return (hd + kLanes - 1) / kLanes * kLanes; }

// A partial result: maximum, sum, then the weighted values of the padded head.
int64_t partial_size(int64_t hd) { return padded(hd) + 2; }

float half(ggml_fp16_t h) { return ggml_fp16_to_fp32(h); }

// One sequence's operands: its query, keys, values and mask row.
struct Seq {
  const char* q;
  const char* k;
  const char* v;
  const ggml_fp16_t* mask;  // null: every key takes part
};

Seq seq(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask, int64_t b) {
  const char* mrow = nullptr;
  if (mask != nullptr) mrow = static_cast<const char*>(mask->data) + (mask->ne[3] > 1 ? b * mask->nb[3] : 0);
  return {static_cast<const char*>(q->data) + b * q->nb[3], static_cast<const char*>(k->data) + b * k->nb[3],
          static_cast<const char*>(v->data) + b * v->nb[3], reinterpret_cast<const ggml_fp16_t*>(mrow)};
}

// Vector i of a row of hq values (F32 or F16), zeros past its end.
template <typename T>
v16 load_row(const T* p, int i, int64_t hq) {
  const int64_t n = hq - int64_t(i) * kLanes;
  if (n >= kLanes) return load16(p + i * kLanes);
#if !defined(__AVX512F__) && defined(__AVX2__)
  if constexpr (sizeof(T) == sizeof(float)) {
    // Masked loads of the two halves (a copy to the stack read back whole stalls every row).
    const float* f = reinterpret_cast<const float*>(p) + i * kLanes;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i lo = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), lane);
    const __m256i hi = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n) - 8), lane);
    const __m256 a = _mm256_maskload_ps(f, lo), b = _mm256_maskload_ps(f + 8, hi);
    v16 v;
    std::memcpy(&v, &a, sizeof a);
    std::memcpy(reinterpret_cast<char*>(&v) + sizeof a, &b, sizeof b);
    return v;
  }
#endif
  T part[kLanes] = {};
  std::memcpy(part, p + i * kLanes, size_t(n) * sizeof(T));
  return load16(part);
}

#if !defined(__AVX512F__) && defined(__AVX2__) && defined(__F16C__)
// Eight-lane registers throughout: the scores of eight keys of one head come out of eight
// accumulators folded together, and each head's weighted values stay in registers over the
// chunk's keys.

// Vector i of a row of hq values (F32 or F16) as eight floats, zeros past its end.
inline __m256 load_row8(const float* p, int i, int64_t hq) {
  const int64_t n = hq - int64_t(i) * 8;
  if (n >= 8) return _mm256_loadu_ps(p + i * 8);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_maskload_ps(p + i * 8, _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), lane));
}
inline __m256 load_row8(const ggml_fp16_t* p, int i, int64_t hq) {
  const int64_t n = hq - int64_t(i) * 8;
  if (n >= 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 8)));
  ggml_fp16_t part[8] = {};
  std::memcpy(part, p + i * 8, size_t(n) * sizeof(ggml_fp16_t));
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(part)));
}

// The lane sums of a[0..8) as one vector: lane u holds the sum of a[u].
inline __m256 fold8(const __m256 a[8]) {
  const __m256 t0 = _mm256_hadd_ps(a[0], a[1]), t1 = _mm256_hadd_ps(a[2], a[3]);
  const __m256 t2 = _mm256_hadd_ps(a[4], a[5]), t3 = _mm256_hadd_ps(a[6], a[7]);
  const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
  return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

inline __m256 exp2_nonpositive8(__m256 x) {
  v8 v;
  std::memcpy(&v, &x, sizeof x);
  v = vexp2_nonpositive8(v);
  std::memcpy(&x, &v, sizeof x);
  return x;
}

// Chunk c of the keys for every head: head h's partial at parts + (h * C + c) * partial_size.
// W: eight-float vectors per head row.
template <typename T, int W>
void chunk(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const Seq& in, float scale, int64_t c,
           int64_t C, float* parts) {
  constexpr int64_t hd = W * 8;  // the padded width; hq values are real
  constexpr int kCols = W <= 8 ? W : (W + 1) / 2;  // value vectors held at a time
  const int64_t hq = q->ne[0], Tk = k->ne[1], H = q->ne[2], G = H / k->ne[2];  // query heads per key head
  const int64_t j0 = c * kChunk, n = std::min(kChunk, Tk - j0);
  alignas(32) float s[kChunk];
  alignas(32) float qs[hd];
  const ggml_fp16_t* mp = in.mask != nullptr ? in.mask + j0 : nullptr;
  auto masked = [&](int64_t j) { return mp != nullptr && half(mp[j]) == -INFINITY; };
  const __m256 qscale = _mm256_set1_ps(scale * kLog2e);
  for (int64_t h = 0; h < H; ++h) {
    const float* qp = reinterpret_cast<const float*>(in.q + h * q->nb[2]);
    for (int i = 0; i < W; ++i) _mm256_store_ps(qs + i * 8, _mm256_mul_ps(load_row8(qp, i, hq), qscale));
    const char* kh = in.k + j0 * k->nb[1] + (h / G) * k->nb[2];
    // Scores, eight keys at a time (past the chunk's end the first key stands in, its score unused).
    for (int64_t u0 = 0; u0 < n; u0 += 8) {
      const T* kr[8];
      for (int u = 0; u < 8; ++u)
        kr[u] = reinterpret_cast<const T*>(kh + (u0 + u < n ? u0 + u : 0) * k->nb[1]);
      __m256 a[8];
      for (int u = 0; u < 8; ++u) a[u] = _mm256_mul_ps(_mm256_load_ps(qs), load_row8(kr[u], 0, hq));
      for (int i = 1; i < W; ++i) {
        const __m256 qi = _mm256_load_ps(qs + i * 8);
        for (int u = 0; u < 8; ++u) a[u] = _mm256_fmadd_ps(qi, load_row8(kr[u], i, hq), a[u]);
      }
      _mm256_store_ps(s + u0, fold8(a));
    }
    float m = -INFINITY;
    for (int64_t j = 0; j < n; ++j) {
      if (mp != nullptr) s[j] = masked(j) ? -INFINITY : s[j] + half(mp[j]) * kLog2e;
      m = std::max(m, s[j]);
    }
    float* out = parts + (h * C + c) * partial_size(hq);
    out[0] = m;
    out[1] = 0.0f;
    if (m == -INFINITY) continue;  // every key masked: the merge skips this partial
    for (int64_t j = n; j < (n + 7) / 8 * 8; ++j) s[j] = -INFINITY;
    __m256 sum = _mm256_setzero_ps();
    const __m256 mv = _mm256_set1_ps(m);
    for (int64_t j = 0; j < n; j += 8) {
      const __m256 e = exp2_nonpositive8(_mm256_sub_ps(_mm256_load_ps(s + j), mv));
      _mm256_store_ps(s + j, e);
      sum = _mm256_add_ps(sum, e);
    }
    __m256 sums[8] = {sum, sum, sum, sum, sum, sum, sum, sum};
    out[1] = _mm256_cvtss_f32(fold8(sums));
    // Weighted values of the head, kCols vectors at a time in registers.
    const char* vh = in.v + j0 * v->nb[1] + (h / G) * v->nb[2];
    for (int c0 = 0; c0 < W; c0 += kCols) {
      __m256 o[kCols];
      for (int i = 0; i < kCols; ++i) o[i] = _mm256_setzero_ps();
      for (int64_t j = 0; j < n; ++j) {
        if (masked(j)) continue;  // its row may hold anything
        const T* vr = reinterpret_cast<const T*>(vh + j * v->nb[1]);
        const __m256 p = _mm256_set1_ps(s[j]);
        for (int i = 0; i < kCols && c0 + i < W; ++i) o[i] = _mm256_fmadd_ps(p, load_row8(vr, c0 + i, hq), o[i]);
      }
      for (int i = 0; i < kCols && c0 + i < W; ++i) _mm256_storeu_ps(out + 2 + (c0 + i) * 8, o[i]);
    }
  }
}

template <typename T>
void run_chunk(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const Seq& in, float scale, int64_t c,
               int64_t C, float* parts) {
  switch ((q->ne[0] + 7) / 8) {
    case 1: chunk<T, 1>(q, k, v, in, scale, c, C, parts); break;
    case 2: chunk<T, 2>(q, k, v, in, scale, c, C, parts); break;
    case 3: chunk<T, 3>(q, k, v, in, scale, c, C, parts); break;
    case 4: chunk<T, 4>(q, k, v, in, scale, c, C, parts); break;
    case 5: chunk<T, 5>(q, k, v, in, scale, c, C, parts); break;
    case 6: chunk<T, 6>(q, k, v, in, scale, c, C, parts); break;
    case 7: chunk<T, 7>(q, k, v, in, scale, c, C, parts); break;
    case 8: chunk<T, 8>(q, k, v, in, scale, c, C, parts); break;
    case 9: chunk<T, 9>(q, k, v, in, scale, c, C, parts); break;
    case 10: chunk<T, 10>(q, k, v, in, scale, c, C, parts); break;
    case 11: chunk<T, 11>(q, k, v, in, scale, c, C, parts); break;
    case 12: chunk<T, 12>(q, k, v, in, scale, c, C, parts); break;
    case 13: chunk<T, 13>(q, k, v, in, scale, c, C, parts); break;
    case 14: chunk<T, 14>(q, k, v, in, scale, c, C, parts); break;
    case 15: chunk<T, 15>(q, k, v, in, scale, c, C, parts); break;
    case 16: chunk<T, 16>(q, k, v, in, scale, c, C, parts); break;
    default: break;
  }
}
#else
// Chunk c of the keys for every head: head h's partial at parts + (h * C + c) * partial_size.
// The key and value rows of the chunk are read in order, every head of a row together.
template <typename T, int NV>
void chunk(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const Seq& in, float scale, int64_t c,
           int64_t C, float* parts) {
  constexpr int64_t hd = NV * kLanes;  // the padded width; hq values are real
  const int64_t hq = q->ne[0], Tk = k->ne[1], H = q->ne[2], G = H / k->ne[2];  // query heads per key head
  const int64_t j0 = c * kChunk, n = std::min(kChunk, Tk - j0);
  thread_local std::vector<float> scratch;
  const int64_t padded = (kChunk + kLanes - 1) / kLanes * kLanes;
  scratch.resize(size_t(H * (padded + 2 * hd)));
  float* s = scratch.data();           // [H][padded] scores, then probabilities
  float* o = s + H * padded;           // [H][hd] weighted values
  float* qs = o + H * hd;              // [H][hd] scaled queries
  for (int64_t h = 0; h < H; ++h) {
    const float* qp = reinterpret_cast<const float*>(in.q + h * q->nb[2]);
    for (int i = 0; i < NV; ++i) store(qs + h * hd + i * kLanes, load_row(qp, i, hq) * splat(scale * kLog2e));
  }
  const ggml_fp16_t* mp = in.mask != nullptr ? in.mask + j0 : nullptr;
  auto masked = [&](int64_t j) { return mp != nullptr && half(mp[j]) == -INFINITY; };
  for (int64_t j = 0; j < n; ++j) {
    if (masked(j)) {
      for (int64_t h = 0; h < H; ++h) s[h * padded + j] = -INFINITY;
      continue;
    }
    const float mj = mp != nullptr ? half(mp[j]) * kLog2e : 0.0f;
    const char* kr = in.k + (j0 + j) * k->nb[1];
    for (int64_t h = 0; h < H; ++h) {
      const T* kh = reinterpret_cast<const T*>(kr + (h / G) * k->nb[2]);
      const float* qh = qs + h * hd;
      v16 a = load(qh) * load_row(kh, 0, hq);
      for (int i = 1; i < NV; ++i) a += load(qh + i * kLanes) * load_row(kh, i, hq);
      s[h * padded + j] = hsum(a) + mj;
    }
  }
  float m[kMaxHeads], sum[kMaxHeads];
  for (int64_t h = 0; h < H; ++h) {
    float* sh = s + h * padded;
    m[h] = -INFINITY;
    for (int64_t j = 0; j < n; ++j) m[h] = std::max(m[h], sh[j]);
    sum[h] = 0.0f;
    if (m[h] == -INFINITY) continue;
    for (int64_t j = n; j < padded; ++j) sh[j] = -INFINITY;
    v16 acc{};
    for (int64_t j = 0; j < n; j += kLanes) {
      const v16 e = vexp2_nonpositive(load(sh + j) - splat(m[h]));
      store(sh + j, e);
      acc += e;
    }
    sum[h] = hsum(acc);
  }
  std::fill(o, o + H * hd, 0.0f);
  for (int64_t j = 0; j < n; ++j) {
    if (masked(j)) continue;
    const char* vr = in.v + (j0 + j) * v->nb[1];
    for (int64_t h = 0; h < H; ++h) {
      if (m[h] == -INFINITY) continue;
      const T* vh = reinterpret_cast<const T*>(vr + (h / G) * v->nb[2]);
      const v16 pv = splat(s[h * padded + j]);
      float* oh = o + h * hd;
      for (int i = 0; i < NV; ++i) store(oh + i * kLanes, load(oh + i * kLanes) + pv * load_row(vh, i, hq));
    }
  }
  for (int64_t h = 0; h < H; ++h) {
    float* out = parts + (h * C + c) * partial_size(hq);
    out[0] = m[h];
    out[1] = sum[h];
    std::memcpy(out + 2, o + h * hd, size_t(hd) * sizeof(float));
  }
}

template <typename T>
void run_chunk(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const Seq& in, float scale, int64_t c,
               int64_t C, float* parts) {
  switch (padded(q->ne[0]) / kLanes) {
    case 1: chunk<T, 1>(q, k, v, in, scale, c, C, parts); break;
    case 2: chunk<T, 2>(q, k, v, in, scale, c, C, parts); break;
    case 3: chunk<T, 3>(q, k, v, in, scale, c, C, parts); break;
    case 4: chunk<T, 4>(q, k, v, in, scale, c, C, parts); break;
    case 5: chunk<T, 5>(q, k, v, in, scale, c, C, parts); break;
    case 6: chunk<T, 6>(q, k, v, in, scale, c, C, parts); break;
    case 7: chunk<T, 7>(q, k, v, in, scale, c, C, parts); break;
    case 8: chunk<T, 8>(q, k, v, in, scale, c, C, parts); break;
    default: break;
  }
}

#endif

// The chunks of every head of sequence b into its hd * H values at the front of dst.
void merge(ggml_tensor* dst, int64_t hd, int64_t H, int64_t C, int64_t B, int64_t b) {
  float* out = static_cast<float*>(dst->data) + b * hd * H;
  const float* parts = static_cast<const float*>(dst->data) + B * hd * H + b * H * C * partial_size(hd);
  for (int64_t h = 0; h < H; ++h) {
    const float* ph = parts + h * C * partial_size(hd);
    float m = -INFINITY;
    for (int64_t c = 0; c < C; ++c) m = std::max(m, ph[c * partial_size(hd)]);
    float* o = out + h * hd;
    std::fill(o, o + hd, 0.0f);
    if (m == -INFINITY) continue;  // every key masked
    float sum = 0.0f;
    for (int64_t c = 0; c < C; ++c) {
      const float* p = ph + c * partial_size(hd);
      if (p[0] == -INFINITY) continue;
      const float w = std::exp2(p[0] - m);
      sum += w * p[1];
      for (int64_t d = 0; d < hd; ++d) o[d] += w * p[2 + d];
    }
    const float inv = 1.0f / sum;
    for (int64_t d = 0; d < hd; ++d) o[d] *= inv;
  }
}

// src: q, k, v, mask (or null); userdata: the scale's bits.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale;
  const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&scale, &bits, sizeof scale);
  const int64_t hd = q->ne[0], H = q->ne[2], C = chunks(k->ne[1]), B = q->ne[3];
  float* parts = static_cast<float*>(dst->data) + B * hd * H;
  WorkItems items(dst, nth, B * C);
  int64_t i;
  bool last = false;
  while (items.next(i, &last)) {
    const int64_t b = i / C, c = i % C;
    const Seq in = seq(q, k, v, mask, b);
    float* pb = parts + b * H * C * partial_size(hd);
    if (k->type == GGML_TYPE_F16) run_chunk<ggml_fp16_t>(q, k, v, in, scale, c, C, pb);
    else run_chunk<float>(q, k, v, in, scale, c, C, pb);
  }
  if (last)
    for (int64_t b = 0; b < B; ++b) merge(dst, hd, H, C, B, b);
}

bool rows_of(const ggml_tensor* t, ggml_type type) { return t->type == type && t->nb[0] == ggml_type_size(type); }

}  // namespace

bool step_attention_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                              const ggml_tensor* mask) {
  if (q == nullptr || k == nullptr || v == nullptr) return false;
  if (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) return false;
  if (!rows_of(q, GGML_TYPE_F32) || !rows_of(k, k->type) || !rows_of(v, k->type)) return false;
  const int64_t hd = q->ne[0];
  if (hd < 1 || hd > kMaxHd || k->ne[0] != hd || v->ne[0] != hd) return false;
  if (q->ne[2] > kMaxHeads || q->ne[1] != 1 || k->ne[1] < 1 || k->ne[1] != v->ne[1] || k->ne[2] < 1 ||
      k->ne[2] != v->ne[2] || q->ne[2] % k->ne[2] != 0)
    return false;
  const int64_t B = q->ne[3];
  if (k->ne[3] != B || v->ne[3] != B) return false;
  // The first mask row of each sequence (or one for all of them) covers the keys.
  if (mask != nullptr && (mask->type != GGML_TYPE_F16 || mask->nb[0] != sizeof(ggml_fp16_t) || mask->ne[2] != 1 ||
                          (mask->ne[3] != 1 && mask->ne[3] != B) || mask->ne[0] < k->ne[1]))
    return false;
  return true;
}

ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale) {
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  const int64_t hd = q->ne[0], H = q->ne[2], B = q->ne[3];
  const int64_t size = B * (hd * H + H * chunks(k->ne[1]) * partial_size(hd));
  ggml_tensor* args[4] = {q, k, v, mask};
  ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, size, 1, 1, 1, args, mask != nullptr ? 4 : 3, compute,
                                     GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
  ggml_set_name(node, "ext.step_attention");
  const size_t row = size_t(hd) * sizeof(float), seq_bytes = row * size_t(H);
  return ggml_view_4d(ctx, node, hd, H, 1, B, row, seq_bytes, seq_bytes, 0);
}

}  // namespace vocrin::ggml_ext
