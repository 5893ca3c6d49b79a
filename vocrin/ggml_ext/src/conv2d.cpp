#include "ggml_ext/conv2d.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gelu_vec.h"
#include "linear_rows.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int64_t kPanelRows = 32;  // linear_rows takes output widths in whole panels
constexpr int64_t kTile = 84;       // patches gathered and multiplied at a time (6 register blocks)

int64_t half_up(int64_t n) { return (n + 1) / 2; }

// One input channel: each output pixel's M values from its nine inputs, then the GELU. Items are
// the output lines (one B position of one image).
void first_compute(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const int64_t A = x->ne[0], B = x->ne[1], M = dst->ne[0], A_out = dst->ne[1], B_out = dst->ne[2];
  const float* in = static_cast<const float*>(x->data);
  const float* wk = static_cast<const float*>(w->data);
  const float* bias = static_cast<const float*>(dst->src[2]->data);
  float* out = static_cast<float*>(dst->data);
  // The taps as nine rows of M weights (tap i + 3j).
  thread_local std::vector<float> taps;
  taps.resize(size_t(9 * M));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t k = 0; k < 9; ++k) taps[size_t(k * M + m)] = wk[m * 9 + k];
  WorkItems items(dst, nth, B_out * dst->ne[3]);
  for (int64_t line; items.next(line);) {
    const int64_t bo = line % B_out, n = line / B_out;
    const float* img = in + n * A * B;
    float* o = out + line * A_out * M;
    for (int64_t ao = 0; ao < A_out; ++ao, o += M) {
      float v[9];
      for (int64_t j = 0; j < 3; ++j)
        for (int64_t i = 0; i < 3; ++i) {
          const int64_t a = 2 * ao + i - 1, b = 2 * bo + j - 1;
          v[i + 3 * j] = a >= 0 && a < A && b >= 0 && b < B ? img[b * A + a] : 0.0f;
        }
      for (int64_t m = 0; m < M; m += kLanes) {
        v16 acc = load(bias + m);
        for (int k = 0; k < 9; ++k) acc += splat(v[k]) * load(taps.data() + k * M + m);
        store(o + m, gelu16(acc));
      }
    }
  }
}

// Wider inputs: each item gathers a tile of patches (row j of a patch: the 3C values of input
// line 2b + j - 1 from pixel 2a - 1 on, zero outside the image) and multiplies it with the
// packed weights into its columns of dst, through a private copy of the node.
void compute(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t C = x->ne[0], A = x->ne[1], B = x->ne[2], K = 9 * C;
  const int64_t A_out = dst->ne[1], B_out = dst->ne[2], P = A_out * B_out * dst->ne[3];
  const float* in = static_cast<const float*>(x->data);
  thread_local std::vector<float> patches;
  patches.resize(size_t(kTile * K));
  const size_t span = size_t(C) * sizeof(float);
  WorkItems items(dst, nth, (P + kTile - 1) / kTile);
  for (int64_t tile; items.next(tile);) {
    const int64_t p0 = tile * kTile, p1 = std::min(P, p0 + kTile);
    for (int64_t p = p0; p < p1; ++p) {
      const int64_t ao = p % A_out, bo = (p / A_out) % B_out, n = p / (A_out * B_out);
      float* row = patches.data() + (p - p0) * K;
      for (int64_t j = 0; j < 3; ++j, row += 3 * C) {
        const int64_t b = 2 * bo + j - 1, a0 = 2 * ao - 1;
        if (b < 0 || b >= B) {
          std::memset(row, 0, 3 * span);
          continue;
        }
        const float* line = in + (n * B + b) * A * C;
        if (a0 >= 0 && a0 + 2 < A) {
          std::memcpy(row, line + a0 * C, 3 * span);
          continue;
        }
        for (int64_t i = 0; i < 3; ++i) {
          const int64_t a = a0 + i;
          if (a >= 0 && a < A) std::memcpy(row + i * C, line + a * C, span);
          else std::memset(row + i * C, 0, span);
        }
      }
    }
    ggml_tensor part = *dst;
    part.data = static_cast<char*>(dst->data) + p0 * dst->nb[1];
    part.ne[1] = p1 - p0;
    std::memset(part.op_params, 0, sizeof part.op_params);  // its own work counters
    linear_rows(ActivationRows{reinterpret_cast<const char*>(patches.data()), size_t(K) * sizeof(float)}, p1 - p0,
                dst->src[1], dst->src[2], &part, 0, 1, Epilogue{Activation::gelu_erf, nullptr});
  }
}

// A model weight w [3, 3, C, M] as the taps of a one-dimensional convolution [9, C, M] (tap i + 3j
// of the A tap i and the B tap j), whose kept packed copy has the patches' row order. The header
// is kept for the life of the process (one per weight and buffer seen), so that the copy is found
// again by every run; null for any other tensor.
const ggml_tensor* as_taps(const ggml_tensor* w) {
  if (w->buffer == nullptr || w->data == nullptr || w->view_src != nullptr || !ggml_is_contiguous(w)) return nullptr;
  static std::mutex mutex;
  static std::vector<std::unique_ptr<ggml_tensor>> headers;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& h : headers)
    if (h->data == w->data && h->buffer == w->buffer && h->type == w->type && h->ne[1] == w->ne[2] &&
        h->ne[2] == w->ne[3])
      return h.get();
  auto h = std::make_unique<ggml_tensor>(*w);
  h->ne[0] = 9;
  h->ne[1] = w->ne[2];
  h->ne[2] = w->ne[3];
  h->ne[3] = 1;
  h->nb[1] = 9 * w->nb[0];
  h->nb[2] = h->ne[1] * h->nb[1];
  h->nb[3] = h->ne[2] * h->nb[2];
  for (ggml_tensor*& src : h->src) src = nullptr;
  h->op = GGML_OP_NONE;
  headers.push_back(std::move(h));
  return headers.back().get();
}

bool bias_of(const ggml_tensor* b, int64_t M) {
  return b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == M;
}

}  // namespace

bool conv2d_k3s2_first_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || w == nullptr) return false;
  return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[2] == 1 && w->type == GGML_TYPE_F32 &&
         ggml_is_contiguous(w) && w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == 1 && w->ne[3] % kLanes == 0 &&
         bias_of(b, w->ne[3]);
}

ggml_tensor* conv2d_k3s2_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* args[3] = {x, w, b};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[3], half_up(x->ne[0]), half_up(x->ne[1]), x->ne[3],
                                      args, 3, first_compute, GGML_N_TASKS_MAX, nullptr),
                       "ext.conv2d.first");
}

bool conv2d_k3s2_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || w == nullptr) return false;
  return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && w->type == GGML_TYPE_F32 && ggml_is_contiguous(w) &&
         w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == x->ne[0] && w->ne[3] % kPanelRows == 0 && bias_of(b, w->ne[3]);
}

ggml_tensor* conv2d_k3s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* packed = kept_conv_taps(as_taps(w));
  if (packed == nullptr) {
    // Weight rows in the patches' order: channels inner, then the A tap, the B tap outermost.
    ggml_tensor* rows = ggml_cont(ctx, ggml_permute(ctx, w, 1, 2, 0, 3));  // [C, 3, 3, M]
    packed = pack_weights(ctx, ggml_reshape_2d(ctx, rows, 9 * w->ne[2], w->ne[3]));
  }
  ggml_tensor* args[3] = {x, packed, b};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[3], half_up(x->ne[1]), half_up(x->ne[2]), x->ne[3],
                                      args, 3, compute, GGML_N_TASKS_MAX, nullptr),
                       "ext.conv2d");
}

}  // namespace vocrin::ggml_ext
