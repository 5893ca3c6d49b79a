#include "ggml_ext/conv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "linear_rows.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kPanelRows = 32;  // linear() takes output widths in whole panels
constexpr int64_t kMinFrames = 32;
constexpr uintptr_t kStrideMask = 0xff, kActShift = 8;  // userdata: the stride, the activation above it

int64_t out_frames(int64_t T, int stride) { return (T - 1) / stride + 1; }

// src: the frames, the packed taps, the bias; the stride and the GELU flag ride in userdata. Each thread builds the
// first and last patches, which reach into the zero padding, itself.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const int64_t C = x->ne[0], T = x->ne[1], T_out = dst->ne[1];
  const uintptr_t flags = reinterpret_cast<uintptr_t>(userdata);
  const int64_t s = int64_t(flags & kStrideMask);
  const float* frames = static_cast<const float*>(x->data);
  thread_local std::vector<float> edges;
  edges.assign(size_t(6 * C), 0.0f);
  float* head = edges.data();  // frames -1, 0, 1
  std::memcpy(head + C, frames, size_t(2 * C) * sizeof(float));
  float* tail = edges.data() + 3 * C;  // the last output frame's patch, as far as it reaches real frames
  const int64_t f = (T_out - 1) * s;
  std::memcpy(tail, frames + (f - 1) * C, size_t(std::min<int64_t>(3, T - f + 1) * C) * sizeof(float));
  ActivationRows rows{reinterpret_cast<const char*>(frames + (s - 1) * C), size_t(s * C) * sizeof(float), 1,
                      std::min(T_out, (T - 2) / s + 1), head, tail};
  const Epilogue e{static_cast<Activation>(flags >> kActShift), nullptr};
  linear_rows(rows, T_out, dst->src[1], dst->src[2], dst, ith, nth, e);
}

// The same without padding, for any kernel size: output frame t is the patch of kC values from
// frame t * stride, which lies in the frames as it stands.
void compute_unpadded(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const uintptr_t flags = reinterpret_cast<uintptr_t>(userdata);
  const int64_t s = int64_t(flags & kStrideMask), C = x->ne[0];
  ActivationRows rows{static_cast<const char*>(x->data), size_t(s * C) * sizeof(float)};
  const Epilogue e{static_cast<Activation>(flags >> kActShift), nullptr};
  linear_rows(rows, dst->ne[1], dst->src[1], dst->src[2], dst, ith, nth, e);
}

// The taps of w [k, C, M] packed as the rows [kC, M], taps outermost: the model's kept copy, else a
// node that packs them.
ggml_tensor* packed_taps(ggml_context* ctx, ggml_tensor* w) {
  if (ggml_tensor* packed = kept_conv_taps(w); packed != nullptr) return packed;
  // Taps outermost, channels inner: the weight rows read like the patches.
  ggml_tensor* taps = ggml_permute(ctx, w, 1, 0, 2, 3);  // [C, k, M]
  taps = w->type == GGML_TYPE_F32 ? ggml_cont(ctx, taps) : ggml_cast(ctx, taps, GGML_TYPE_F32);
  return pack_weights(ctx, ggml_reshape_2d(ctx, taps, w->ne[0] * w->ne[1], w->ne[2]));
}

bool weights_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || w == nullptr) return false;
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1) return false;
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w) || w->ne[1] != x->ne[0] ||
      w->ne[2] % kPanelRows != 0 || w->ne[3] != 1)
    return false;
  return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[2]);
}

}  // namespace

bool conv1d_unpadded_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride) {
  if (!weights_supported(x, w, b) || stride < 1 || uintptr_t(stride) > kStrideMask || x->ne[1] < w->ne[0])
    return false;
  return (x->ne[1] - w->ne[0]) / stride + 1 >= kMinFrames;
}

ggml_tensor* conv1d_unpadded(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                             Activation act) {
  const int64_t M = w->ne[2], T_out = (x->ne[1] - w->ne[0]) / stride + 1;
  ggml_tensor* args[3] = {x, packed_taps(ctx, w), b != nullptr ? ggml_reshape_1d(ctx, b, M) : nullptr};
  const uintptr_t flags = uintptr_t(stride) | (static_cast<uintptr_t>(act) << kActShift);
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, M, T_out, 1, 1, args, b != nullptr ? 3 : 2,
                                      compute_unpadded, GGML_N_TASKS_MAX, reinterpret_cast<void*>(flags)),
                       "ext.conv");
}

bool conv1d_k3_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride) {
  if (x == nullptr || w == nullptr || b == nullptr || (stride != 1 && stride != 2)) return false;
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1) return false;
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || w->ne[0] != 3 || w->ne[1] != x->ne[0] ||
      w->ne[2] % kPanelRows != 0 || w->ne[3] != 1)
    return false;
  return b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[2] &&
         out_frames(x->ne[1], stride) >= kMinFrames;
}

ggml_tensor* conv1d_k3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride, Activation act) {
  const int64_t M = w->ne[2], T_out = out_frames(x->ne[1], stride);
  ggml_tensor* args[3] = {x, packed_taps(ctx, w), ggml_reshape_1d(ctx, b, M)};
  const uintptr_t flags = uintptr_t(stride) | (static_cast<uintptr_t>(act) << kActShift);
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, M, T_out, 1, 1, args, 3, compute, GGML_N_TASKS_MAX,
                                      reinterpret_cast<void*>(flags)),
                       "ext.conv");
}

}  // namespace vocrin::ggml_ext
