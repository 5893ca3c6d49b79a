// erf by the rational form 1 - t (a1 + t (a2 + ... a5 t)) e^(-z^2), t = 1 / (1 + p z), z = |x|,
// sixteen values at a time; the threads split the tensor in whole vectors.
#include "ggml_ext/gelu.h"

#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

inline v16 gelu16(v16 x) {
  const v16 z = (x < 0 ? -x : x) * splat(0.70710678f);
  const v16 t = splat(1.0f) / (splat(1.0f) + splat(0.3275911f) * z);
  v16 poly = splat(1.061405429f);
  poly = poly * t + splat(-1.453152027f);
  poly = poly * t + splat(1.421413741f);
  poly = poly * t + splat(-0.284496736f);
  poly = poly * t + splat(0.254829592f);
  const v16 erf_abs = splat(1.0f) - poly * t * vexp(-z * z);
  const v16 erf = x < 0 ? -erf_abs : erf_abs;
  return splat(0.5f) * x * (splat(1.0f) + erf);
}

void compute(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(a), vecs = (n + kLanes - 1) / kLanes;
  const int64_t v0 = vecs * ith / nth, v1 = vecs * (ith + 1) / nth;
  const float* x = static_cast<const float*>(a->data);
  float* y = static_cast<float*>(dst->data);
  for (int64_t i = v0; i < v1; ++i) {
    const int64_t at = i * kLanes;
    if (at + kLanes <= n) {
      store(y + at, gelu16(load(x + at)));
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
