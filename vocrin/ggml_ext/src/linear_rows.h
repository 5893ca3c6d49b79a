#pragma once
#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace vocrin::ggml_ext {

// The node that packs F32 w [K, M] (M a multiple of 32) for linear_rows.
ggml_tensor* pack_weights(ggml_context* ctx, ggml_tensor* w);

// Thread ith of nth takes its items of dst [M, N] = w x + b for the N activation rows of w's width
// that start at xd and lie x_stride bytes apart (rows may overlap); packed: pack_weights(w).
void linear_rows(const char* xd, size_t x_stride, int64_t N, const ggml_tensor* packed, const ggml_tensor* b,
                 ggml_tensor* dst, int ith, int nth);

}  // namespace vocrin::ggml_ext
