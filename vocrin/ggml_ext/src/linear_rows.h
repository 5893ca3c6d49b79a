#pragma once
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>

namespace vocrin::ggml_ext {

// Activation rows `stride` bytes apart, row `first` at `base` (rows may overlap); the rows before `first` and
// from `end` on are the given head and tail rows instead.
struct ActivationRows {
  const char* base;
  size_t stride;
  int64_t first = 0, end = INT64_MAX;
  const float* head = nullptr;
  const float* tail = nullptr;
  const float* at(int64_t n) const {
    if (n < first) return head;
    if (n >= end) return tail;
    return reinterpret_cast<const float*>(base + size_t(n - first) * stride);
  }
};

// Every Q8_0 block of 32 values of panels p0 .. p1 of w [K, M], panels of `rows` rows, in order of
// panel, block and row: at(p, b, r, scale, q) with the block's scale and its 32 quantised values.
template <typename F>
void for_each_q8_block(const ggml_tensor* w, int rows, int64_t p0, int64_t p1, F&& at) {
  const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);  // the F16 scale, then 32 values
  const int64_t blocks = w->ne[0] / 32;
  for (int64_t p = p0; p < p1; ++p)
    for (int64_t b = 0; b < blocks; ++b)
      for (int r = 0; r < rows; ++r) {
        const char* from = static_cast<const char*>(w->data) + (p * rows + r) * w->nb[1] + b * block_bytes;
        ggml_fp16_t d;
        std::memcpy(&d, from, sizeof d);
        at(p, b, r, ggml_fp16_to_fp32(d), reinterpret_cast<const int8_t*>(from + sizeof d));
      }
}

// F32 w [K, M] (M a multiple of 32) packed for linear_rows: the kept copy of a model weight, else a
// node that packs w.
ggml_tensor* pack_weights(ggml_context* ctx, ggml_tensor* w);

// The kept packed copy of the model convolution weight w [k, C, M] (F32 or F16) as the rows [kC, M]
// with the taps outermost; null when w is not a model weight or no copy can be made.
ggml_tensor* kept_conv_taps(const ggml_tensor* w);

// linear_supported() for any count of tokens, and only for a model's weights (packed once, into
// their kept copy): the few-token kernel takes these through linear() and kept_linear3().
bool kept_linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
// linear3() for any count of tokens.
ggml_tensor* kept_linear3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]);

// After the bias: the activation, then the residual (F32 [M, N] with contiguous rows) added.
struct Epilogue {
  Activation act = Activation::none;
  const ggml_tensor* residual = nullptr;
};

// Thread ith of nth takes its items of dst [M, N] = w x + b for N activation rows of w's width,
// then the epilogue; packed: pack_weights(w).
void linear_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
                 int ith, int nth, const Epilogue& e = {});

}  // namespace vocrin::ggml_ext
