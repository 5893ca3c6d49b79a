// Packed-panel matrix product. Each thread owns a share of the 32-row weight panels (and, when the
// panels do not split evenly, a share of the tokens), packs its panels as [K][32] and runs a
// 14 x 32 register block: two weight vectors and fourteen broadcast activations per step of k.
#include "ggml_ext/linear.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "linear_rows.h"
#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kRows = 2 * kLanes;  // output rows per panel
constexpr int kTokens = 14;        // tokens per register block
constexpr int64_t kChunkBytes = 256 * 1024;  // activations per pass over the panels

template <int NR>
void block(const float* panel, const char* x, size_t x_stride, int64_t K, const float* bias, float* out,
           int64_t out_stride) {
  v16 acc[NR][2];
  const v16 b0 = bias != nullptr ? load(bias) : v16{}, b1 = bias != nullptr ? load(bias + kLanes) : v16{};
  const float* xr[NR];
  for (int j = 0; j < NR; ++j) {
    acc[j][0] = b0;
    acc[j][1] = b1;
    xr[j] = reinterpret_cast<const float*>(x + size_t(j) * x_stride);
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

using BlockFn = void (*)(const float*, const char*, size_t, int64_t, const float*, float*, int64_t);
const BlockFn kBlocks[kTokens + 1] = {nullptr,   block<1>,  block<2>,  block<3>,  block<4>,
                                      block<5>,  block<6>,  block<7>,  block<8>,  block<9>,
                                      block<10>, block<11>, block<12>, block<13>, block<14>};

void compute(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  linear_rows(static_cast<const char*>(x->data), x->nb[1], x->ne[1], dst->src[1], dst->src[2], dst, ith, nth);
}

}  // namespace

void linear_rows(const char* xd, size_t x_stride, int64_t N, const ggml_tensor* w, const ggml_tensor* b, ggml_tensor* dst,
                 int ith, int nth) {
  const int64_t K = w->ne[0], M = w->ne[1], P = M / kRows;
  // Thread grid: tp panel groups times tn token groups.
  const int64_t tp = std::gcd(P, int64_t(nth)), tn = nth / tp, gp = ith % tp, gn = ith / tp;
  const int64_t p0 = P * gp / tp, p1 = P * (gp + 1) / tp;
  const int64_t n_begin = N * gn / tn, n_end = N * (gn + 1) / tn;
  if (p0 >= p1 || n_begin >= n_end) return;
  thread_local std::vector<float> packed;
  packed.resize(size_t((p1 - p0) * K * kRows));
  for (int64_t p = p0; p < p1; ++p) {
    float* pk = packed.data() + (p - p0) * K * kRows;
    for (int r = 0; r < kRows; ++r) {
      const float* wr = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + (p * kRows + r) * w->nb[1]);
      for (int64_t k = 0; k < K; ++k) pk[k * kRows + r] = wr[k];
    }
  }
  const int64_t chunk = std::max<int64_t>(kTokens, kChunkBytes / (K * int64_t(sizeof(float))) / kTokens * kTokens);
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
  float* out = static_cast<float*>(dst->data);
  const int64_t out_stride = dst->nb[1] / int64_t(sizeof(float));
  for (int64_t c0 = n_begin; c0 < n_end; c0 += chunk) {
    const int64_t c1 = std::min(n_end, c0 + chunk);
    for (int64_t p = p0; p < p1; ++p) {
      const float* pk = packed.data() + (p - p0) * K * kRows;
      for (int64_t n = c0; n < c1; n += kTokens) {
        const int nr = int(std::min<int64_t>(kTokens, c1 - n));
        kBlocks[nr](pk, xd + n * x_stride, x_stride, K, bias != nullptr ? bias + p * kRows : nullptr,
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
  ggml_tensor* args[3] = {x, w, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, b != nullptr ? 3 : 2, compute,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace vocrin::ggml_ext
