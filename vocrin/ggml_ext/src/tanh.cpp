// tanh |x| = (1 - e^-2|x|) / (1 + e^-2|x|), and an odd polynomial below 1/8 where the difference
// would lose digits; the sign put back. Sixteen values at a time; the threads split the tensor in
// whole vectors.
#include "ggml_ext/tanh.h"

#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

inline v16 tanh16(v16 x) {
  const v16 a = vmin(if_negative(x, -x, x), splat(20.0f));  // tanh 20 is 1 in float
  const v16 t = vexp(splat(-2.0f) * a);
  const v16 big = (splat(1.0f) - t) / (splat(1.0f) + t);
  const v16 a2 = a * a;  // x - x^3/3 + 2x^5/15 - 17x^7/315, within 1e-9 below 1/8
  const v16 small = a + a * a2 * (splat(-1.0f / 3) + a2 * (splat(2.0f / 15) + a2 * splat(-17.0f / 315)));
  const v16 y = if_negative(a - splat(0.125f), small, big);
  i16v xb, yb;  // the sign of x, that of -0 included
  std::memcpy(&xb, &x, sizeof xb);
  std::memcpy(&yb, &y, sizeof yb);
  yb = (yb & 0x7fffffff) | (xb & int32_t(0x80000000u));
  v16 out;
  std::memcpy(&out, &yb, sizeof out);
  return out;
}

void compute(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  map_vectors(static_cast<const float*>(a->data), static_cast<float*>(dst->data), ggml_nelements(a), ith, nth,
              [](const float* in, float* out) { store(out, tanh16(load(in))); });
}

}  // namespace

ggml_tensor* tanh_f32(ggml_context* ctx, ggml_tensor* x) {
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_tanh(ctx, x);
  return ggml_set_name(ggml_map_custom1(ctx, x, compute, GGML_N_TASKS_MAX, nullptr), "ext.tanh");
}

}  // namespace vocrin::ggml_ext
