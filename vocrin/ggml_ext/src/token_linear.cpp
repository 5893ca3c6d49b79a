// Products of a few tokens with weights read once, in their stored layout: each work item is a
// group of output rows, read row by row against every token with two accumulators a row and
// token, four rows to an output write; then the bias, the activation and the residual.
#include <ggml-cpu.h>

#include <algorithm>
#include <cstring>

#if !defined(__AVX512F__) && defined(__F16C__)
#include <immintrin.h>
#endif

#include "gelu_vec.h"
#include "ggml_ext/linear.h"
#include "linear_rows.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kR = 4;                         // rows to an output write
constexpr int64_t kItemBytes = 64 * 1024;     // weights per work item

// src slots of the node.
constexpr int kX = 0, kW = 1, kB = 4, kRes = 7;

// out[r + n * M] = w_(m0 + r) . x_n for kR rows.
#ifdef __AVX512F__
template <typename T, int N>
void rows(const T* w, int64_t K, const float* x, int64_t x_stride, float out[kR][N]) {
  // A row at a time: the weights are read in their order, as one stream for the hardware's
  // prefetch (four short rows read side by side came at two thirds of the memory's rate).
  for (int r = 0; r < kR; ++r) {
    const T* wr = w + r * K;
    v16 a[N][2] = {};
    int64_t k = 0;
    for (; k + 2 * kLanes <= K; k += 2 * kLanes) {
      const v16 w0 = load16(wr + k), w1 = load16(wr + k + kLanes);
      for (int n = 0; n < N; ++n) {
        a[n][0] += w0 * load(x + n * x_stride + k);
        a[n][1] += w1 * load(x + n * x_stride + k + kLanes);
      }
    }
    for (; k < K; k += kLanes) {
      const v16 w0 = load16(wr + k);
      for (int n = 0; n < N; ++n) a[n][0] += w0 * load(x + n * x_stride + k);
    }
    for (int n = 0; n < N; ++n) out[r][n] = hsum(a[n][0] + a[n][1]);
  }
}
#else
// Eight floats as F32 from F32 or F16 weights.
inline v8 wide8(const float* p) { return load8(p); }
inline v8 wide8(const uint16_t* p) {
#ifdef __F16C__
  __m128i h;
  std::memcpy(&h, p, sizeof h);
  const __m256 f = _mm256_cvtph_ps(h);
  v8 v;
  std::memcpy(&v, &f, sizeof v);
  return v;
#else
  const v16 f = load_half16(p);  // (reads 16 values: only for rows that hold them)
  return __builtin_shufflevector(f, f, 0, 1, 2, 3, 4, 5, 6, 7);
#endif
}

// One row and token at a time, in eight-float registers (16-float sums carried through a loop
// live on the stack there): the lanes of the two 16-float accumulators as four, the same products
// in the same order, and their sum taken as hsum() takes it. A row's weights come from L1 for its
// later tokens.
template <typename T, int N>
void rows(const T* w, int64_t K, const float* x, int64_t x_stride, float out[kR][N]) {
  for (int r = 0; r < kR; ++r)
    for (int n = 0; n < N; ++n) {
      const T* wr = w + r * K;
      const float* xn = x + n * x_stride;
      v8 a0{}, a0h{}, a1{}, a1h{};
      int64_t k = 0;
      for (; k + 2 * kLanes <= K; k += 2 * kLanes) {
        a0 += wide8(wr + k) * load8(xn + k);
        a0h += wide8(wr + k + 8) * load8(xn + k + 8);
        a1 += wide8(wr + k + kLanes) * load8(xn + k + kLanes);
        a1h += wide8(wr + k + kLanes + 8) * load8(xn + k + kLanes + 8);
      }
      for (; k < K; k += kLanes) {
        a0 += wide8(wr + k) * load8(xn + k);
        a0h += wide8(wr + k + 8) * load8(xn + k + 8);
      }
      typedef float v4 __attribute__((vector_size(16)));
      const v8 a = (a0 + a1) + (a0h + a1h);
      const v4 b = __builtin_shufflevector(a, a, 0, 1, 2, 3) + __builtin_shufflevector(a, a, 4, 5, 6, 7);
      out[r][n] = (b[0] + b[2]) + (b[1] + b[3]);
    }
}
#endif

template <typename T, int N>
void run(ggml_tensor* dst, int ith, int nth, Activation act) {
  const ggml_tensor* x = dst->src[kX];
  const ggml_tensor* res = dst->src[kRes];
  const ggml_tensor* w0 = dst->src[kW];
  const int64_t K = w0->ne[0], M = w0->ne[1];
  const int parts = dst->src[kW + 1] != nullptr ? 3 : 1;
  const int64_t group = std::clamp<int64_t>(kItemBytes / (K * int64_t(sizeof(T))) / kR * kR, kR, M);
  const int64_t groups = (M + group - 1) / group;
  const float* xd = static_cast<const float*>(x->data);
  const int64_t xs = x->nb[1] / int64_t(sizeof(float));
  float* out = static_cast<float*>(dst->data);
  const int64_t os = dst->nb[1] / int64_t(sizeof(float));
  WorkItems items(dst, nth, parts * groups);
  for (int64_t it; items.next(it);) {
    const int part = int(it / groups);
    const int64_t m0 = (it % groups) * group, m1 = std::min(M, m0 + group);
    const T* w = static_cast<const T*>(dst->src[kW + part]->data);
    const ggml_tensor* b = dst->src[kB + part];
    const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
    for (int64_t m = m0; m < m1; m += kR) {
      float y[kR][N];
      rows<T, N>(w + m * K, K, xd, xs, y);
      for (int n = 0; n < N; ++n) {
        float* o = out + n * os + part * M + m;
        for (int r = 0; r < kR; ++r) {
          float v = y[r][n] + (bias != nullptr ? bias[m + r] : 0.0f);
          if (act != Activation::none) v = activate16(act, splat(v))[0];
          if (res != nullptr) v += static_cast<const float*>(res->data)[n * (res->nb[1] / sizeof(float)) + m + r];
          o[r] = v;
        }
      }
    }
  }
}

template <typename T>
void dispatch(ggml_tensor* dst, int ith, int nth, Activation act) {
  switch (dst->src[kX]->ne[1]) {
    case 1: run<T, 1>(dst, ith, nth, act); break;
    case 2: run<T, 2>(dst, ith, nth, act); break;
    case 3: run<T, 3>(dst, ith, nth, act); break;
    case 4: run<T, 4>(dst, ith, nth, act); break;
    default: break;
  }
}

void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const Activation act = static_cast<Activation>(reinterpret_cast<uintptr_t>(userdata));
  if (dst->src[kW]->type == GGML_TYPE_F16) dispatch<ggml_fp16_t>(dst, ith, nth, act);
  else dispatch<float>(dst, ith, nth, act);
}

ggml_tensor* node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3], int parts,
                  Activation act, const char* name) {
  ggml_tensor* args[8] = {x, w[0], nullptr, nullptr, b[0], nullptr, nullptr, nullptr};
  for (int i = 1; i < parts; ++i) {
    args[kW + i] = w[i];
    args[kB + i] = b[i];
  }
  const uintptr_t flags = static_cast<uintptr_t>(act);
  // Every slot up to the residual's, so that add_into_linear() can fill it.
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, parts * w[0]->ne[1], x->ne[1], 1, 1, args, kRes, compute,
                                  GGML_N_TASKS_MAX, reinterpret_cast<void*>(flags));
  return ggml_set_name(y, name);
}

// Which of the two kernels takes a product, if either: a model's weights of four tokens or more
// (Q8_0 ones of any count) go through their kept packed copy, other F32 and F16 weights through
// the rows as they are stored.
enum class Route { none, stored, kept };
constexpr int64_t kKeptFrom = 4;

bool stored_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w) || w->ne[2] != 1 ||
      w->ne[3] != 1 || w->ne[0] % kLanes != 0 || w->ne[1] % kR != 0)
    return false;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || x->ne[2] != 1 ||
      x->ne[3] != 1 || x->ne[1] < 1 || x->ne[1] > kMaxStepTokens)
    return false;
  return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1] &&
                          b->ne[0] == w->ne[1]);
}

Route route(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || w == nullptr || x->ne[1] < 1 || x->ne[1] > kMaxFewTokens) return Route::none;
  const bool kept = kept_linear_supported(x, w, b);
  if (kept && x->ne[1] >= kKeptFrom) return Route::kept;
  if (stored_supported(x, w, b)) return Route::stored;
  return kept ? Route::kept : Route::none;
}

}  // namespace

bool token_linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  return route(x, w, b) != Route::none;
}

bool token_linear_kept(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  return route(x, w, b) == Route::kept;
}

// Measured in kernel_bench (BM_FewTokens, one thread) at the widths of a stream step (1024 and
// 4096): the stored rows win at one token; at two and three tokens the stock product beats the
// stored rows and the F16 copies (its Q8_0 product multiplies bytes, ours F32 values), but not
// the F32 copies (466 against 752 us at two tokens, 1024 x 4096); every packed copy wins from four
// tokens (by 1.0-1.6x). Q8_0 copies multiplied through integer dot products win at every count
// (by 3-5x over the stock product's).
bool few_tokens_copy_pays(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  return x != nullptr && w != nullptr && w->type == GGML_TYPE_F32 && x->ne[1] >= 2 && x->ne[1] <= kMaxFewTokens &&
         kept_linear_supported(x, w, b);
}

bool token_linear_pays(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  switch (route(x, w, b)) {
    case Route::kept: return x->ne[1] >= kKeptFrom || (w->type == GGML_TYPE_Q8_0 && q8_activations_quantised());
    case Route::stored: return x->ne[1] == 1;
    case Route::none: break;
  }
  return false;
}

ggml_tensor* token_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, Activation act) {
  if (route(x, w, b) == Route::kept) return linear(ctx, x, w, b, act);
  ggml_tensor* const ws[3] = {w, nullptr, nullptr};
  ggml_tensor* const bs[3] = {b, nullptr, nullptr};
  return node(ctx, x, ws, bs, 1, act, "ext.token_linear");
}

ggml_tensor* token_linear3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]) {
  Route r = Route::kept;
  for (int i = 0; i < 3; ++i) {
    if (w[i] == nullptr || !ggml_are_same_shape(w[i], w[0]) || w[i]->type != w[0]->type) return nullptr;
    const Route ri = route(x, w[i], b[i]);
    if (ri == Route::none) return nullptr;
    if (ri == Route::stored) r = Route::stored;
  }
  if (r == Route::kept)
    if (ggml_tensor* y = kept_linear3(ctx, x, w, b); y != nullptr) return y;
  for (int i = 0; i < 3; ++i)
    if (!stored_supported(x, w[i], b[i])) return nullptr;
  return node(ctx, x, w, b, 3, Activation::none, "ext.token_linear3");
}

}  // namespace vocrin::ggml_ext
