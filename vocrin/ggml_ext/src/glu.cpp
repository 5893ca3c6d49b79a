// Sixteen channels at a time, the rest one by one; the threads split the rows.
#include "ggml_ext/glu.h"

#include <cmath>

#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

// 1 / (1 + e^-x): e^-x is at most e^87.3 (vexp's clamp), so the sum stays finite.
inline v16 sigmoid16(v16 x) { return splat(1.0f) / (splat(1.0f) + vexp(-x)); }

void compute(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* h = dst->src[0];
  const int64_t C = dst->ne[0], T = dst->ne[1], rows = T * dst->ne[2];
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t t = r % T, b = r / T;
    const float* a = reinterpret_cast<const float*>(static_cast<const char*>(h->data) + t * h->nb[1] + b * h->nb[2]);
    const float* g = a + C;
    float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
    int64_t c = 0;
    for (; c + kLanes <= C; c += kLanes) store(y + c, load(a + c) * sigmoid16(load(g + c)));
    for (; c < C; ++c) y[c] = a[c] / (1.0f + std::exp(-g[c]));
  }
}

}  // namespace

bool glu_rows_supported(const ggml_tensor* h) {
  return h != nullptr && h->type == GGML_TYPE_F32 && h->nb[0] == sizeof(float) && h->ne[0] >= 2 && h->ne[0] % 2 == 0 &&
         h->ne[3] == 1;
}

ggml_tensor* glu_rows(ggml_context* ctx, ggml_tensor* h) {
  ggml_tensor* args[1] = {h};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], 1, args, 1, compute,
                                      GGML_N_TASKS_MAX, nullptr),
                       "ext.glu");
}

}  // namespace vocrin::ggml_ext
