// Packed-panel matrix product. A first node packs the weights in panels of 32 rows as [K][32];
// the product runs a 14 x 32 register block (two weight vectors and fourteen broadcast activations
// per step of k), and the threads take its items, a chunk of tokens against a group of panels,
// one at a time, chunk by chunk.
#include "ggml_ext/linear.h"

#include <algorithm>

#include "linear_rows.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kRows = 2 * kLanes;  // output rows per panel
constexpr int kTokens = 14;        // tokens per register block
constexpr int64_t kChunkBytes = 256 * 1024;  // activations per item
constexpr int64_t kGroupBytes = 128 * 1024;  // packed weights per item

template <int NR>
void block(const float* panel, const ActivationRows& x, int64_t n, int64_t K, const float* bias, float* out,
           int64_t out_stride) {
  v16 acc[NR][2];
  const v16 b0 = bias != nullptr ? load(bias) : v16{}, b1 = bias != nullptr ? load(bias + kLanes) : v16{};
  const float* xr[NR];
  for (int j = 0; j < NR; ++j) {
    acc[j][0] = b0;
    acc[j][1] = b1;
    xr[j] = x.at(n + j);
  }
  for (int64_t k = 0; k < K; ++k) {
    const v16 w0 = load(panel + k * kRows), w1 = load(panel + k * kRows + kLanes);
    for (int j = 0; j < NR; ++j) {
      const v16 xv = splat(xr[j][k]);
      acc[j][0] += xv * w0;
      acc[j][1] += xv * w1;
    }
  }
  for (int j = 0; j < NR; ++j) {
    store(out + j * out_stride, acc[j][0]);
    store(out + j * out_stride + kLanes, acc[j][1]);
  }
}

using BlockFn = void (*)(const float*, const ActivationRows&, int64_t, int64_t, const float*, float*, int64_t);
const BlockFn kBlocks[kTokens + 1] = {nullptr,   block<1>,  block<2>,  block<3>,  block<4>,
                                      block<5>,  block<6>,  block<7>,  block<8>,  block<9>,
                                      block<10>, block<11>, block<12>, block<13>, block<14>};

// dst [K * kRows, P] from w [K, M]; the threads split the panels. Each panel is written in order
// from 32 row streams (writing row by row would touch a new cache line with every value).
void pack(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const int64_t K = w->ne[0], P = w->ne[1] / kRows;
  for (int64_t p = P * ith / nth; p < P * (ith + 1) / nth; ++p) {
    const float* wr[kRows];
    for (int r = 0; r < kRows; ++r)
      wr[r] = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + (p * kRows + r) * w->nb[1]);
    float* pk = static_cast<float*>(dst->data) + p * K * kRows;
    for (int64_t k = 0; k < K; ++k)
      for (int r = 0; r < kRows; ++r) pk[k * kRows + r] = wr[r][k];
  }
}

// src: x, the packed weights, the bias or null.
void compute(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  linear_rows(ActivationRows{static_cast<const char*>(x->data), x->nb[1]}, x->ne[1], dst->src[1], dst->src[2], dst, ith,
              nth);
}

}  // namespace

ggml_tensor* pack_weights(ggml_context* ctx, ggml_tensor* w) {
  ggml_tensor* args[1] = {w};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[0] * kRows, w->ne[1] / kRows, 1, 1, args, 1, pack,
                                      GGML_N_TASKS_MAX, nullptr),
                       "ext.linear.pack");
}

void linear_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
                 int ith, int nth) {
  const int64_t K = packed->ne[0] / kRows, P = packed->ne[1];
  const int64_t chunk = std::max<int64_t>(kTokens, kChunkBytes / (K * int64_t(sizeof(float))) / kTokens * kTokens);
  const int64_t group = std::clamp<int64_t>(kGroupBytes / (K * kRows * int64_t(sizeof(float))), 1, P);
  const int64_t chunks = (N + chunk - 1) / chunk, groups = (P + group - 1) / group;
  const float* panels = static_cast<const float*>(packed->data);
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
  float* out = static_cast<float*>(dst->data);
  const int64_t out_stride = dst->nb[1] / int64_t(sizeof(float));
  WorkItems items(dst, nth, chunks * groups);
  for (int64_t w; items.next(w);) {
    const int64_t c0 = (w / groups) * chunk, c1 = std::min(N, c0 + chunk);
    const int64_t p0 = (w % groups) * group, p1 = std::min(P, p0 + group);
    for (int64_t p = p0; p < p1; ++p) {
      const float* pk = panels + p * K * kRows;
      for (int64_t n = c0; n < c1; n += kTokens) {
        const int nr = int(std::min<int64_t>(kTokens, c1 - n));
        kBlocks[nr](pk, x, n, K, bias != nullptr ? bias + p * kRows : nullptr,
                    out + n * out_stride + p * kRows, out_stride);
      }
    }
  }
}

bool linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || w == nullptr) return false;
  if (w->type != GGML_TYPE_F32 || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[1] % kRows != 0)
    return false;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || x->ne[2] != 1 ||
      x->ne[3] != 1 || x->ne[1] < kRows)
    return false;
  return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1] &&
                          b->ne[0] == w->ne[1]);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* args[3] = {x, pack_weights(ctx, w), b};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, b != nullptr ? 3 : 2,
                                      compute, GGML_N_TASKS_MAX, nullptr),
                       "ext.linear");
}

}  // namespace vocrin::ggml_ext
