#pragma once
#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace vocrin::ggml_ext {

// Thread ith of nth computes its share of dst [M, N] = w x + b for the N activation rows of w's
// width that start at xd and lie x_stride bytes apart (rows may overlap).
void linear_rows(const char* xd, size_t x_stride, int64_t N, const ggml_tensor* w, const ggml_tensor* b, ggml_tensor* dst,
                 int ith, int nth);

}  // namespace vocrin::ggml_ext
