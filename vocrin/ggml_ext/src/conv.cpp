#include "ggml_ext/conv.h"

#include <cstdint>

#include "linear_rows.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kPanelRows = 32;  // linear() takes output widths in whole panels
constexpr int64_t kMinFrames = 32;

int64_t out_frames(int64_t T, int stride) { return (T - 1) / stride + 1; }

// src: the padded frames, the packed taps, the bias; the stride rides in userdata.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* padded = dst->src[0];
  const size_t stride = reinterpret_cast<uintptr_t>(userdata);
  linear_rows(static_cast<const char*>(padded->data), stride * padded->nb[1], dst->ne[1], dst->src[1], dst->src[2], dst,
              ith, nth);
}

}  // namespace

bool conv1d_k3_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride) {
  if (x == nullptr || w == nullptr || b == nullptr || (stride != 1 && stride != 2)) return false;
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1) return false;
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || w->ne[0] != 3 || w->ne[1] != x->ne[0] ||
      w->ne[2] % kPanelRows != 0 || w->ne[3] != 1)
    return false;
  return b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[2] &&
         out_frames(x->ne[1], stride) >= kMinFrames;
}

ggml_tensor* conv1d_k3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  const int64_t C = x->ne[0], M = w->ne[2], T_out = out_frames(x->ne[1], stride);
  // Taps outermost, channels inner: the weight rows read like the patches.
  ggml_tensor* taps = ggml_permute(ctx, w, 1, 0, 2, 3);  // [C, 3, M]
  taps = w->type == GGML_TYPE_F32 ? ggml_cont(ctx, taps) : ggml_cast(ctx, taps, GGML_TYPE_F32);
  ggml_tensor* padded = ggml_pad_ext(ctx, x, 0, 0, 1, 1, 0, 0, 0, 0);  // [C, T + 2]
  ggml_tensor* args[3] = {padded, pack_weights(ctx, ggml_reshape_2d(ctx, taps, 3 * C, M)), ggml_reshape_1d(ctx, b, M)};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, M, T_out, 1, 1, args, 3, compute, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(uintptr_t(stride)));
}

}  // namespace vocrin::ggml_ext
