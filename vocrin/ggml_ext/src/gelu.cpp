// Sixteen values at a time; the threads split the tensor in whole vectors.
#include "ggml_ext/gelu.h"

#include "gelu_vec.h"

namespace vocrin::ggml_ext {
namespace {

void compute(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(a), vecs = (n + kLanes - 1) / kLanes;
  const int64_t v0 = vecs * ith / nth, v1 = vecs * (ith + 1) / nth;
  const float* x = static_cast<const float*>(a->data);
  float* y = static_cast<float*>(dst->data);
  for (int64_t i = v0; i < v1; ++i) {
    const int64_t at = i * kLanes;
    if (at + kLanes <= n) {
#if !defined(__AVX512F__) && defined(__AVX__)
      store8(y + at, gelu8(load8(x + at)));
      store8(y + at + 8, gelu8(load8(x + at + 8)));
#else
      store(y + at, gelu16(load(x + at)));
#endif
    } else {  // the last, partial vector
      float buf[kLanes] = {};
      for (int64_t j = at; j < n; ++j) buf[j - at] = x[j];
      store(buf, gelu16(load(buf)));
      for (int64_t j = at; j < n; ++j) y[j] = buf[j - at];
    }
  }
}

}  // namespace

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
  return ggml_set_name(ggml_map_custom1(ctx, x, compute, GGML_N_TASKS_MAX, nullptr), "ext.gelu");
}

}  // namespace vocrin::ggml_ext
