#pragma once
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <climits>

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

// The node that packs F32 w [K, M] (M a multiple of 32) for linear_rows.
ggml_tensor* pack_weights(ggml_context* ctx, ggml_tensor* w);

// Thread ith of nth takes its items of dst [M, N] = w x + b for N activation rows of w's width;
// packed: pack_weights(w).
void linear_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
                 int ith, int nth);

}  // namespace vocrin::ggml_ext
