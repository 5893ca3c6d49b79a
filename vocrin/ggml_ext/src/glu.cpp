// a / (1 + e^-g) sixteen values at a time; the threads split the rows.
#include "ggml_ext/glu.h"

#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

void compute(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* h = dst->src[0];
  const int64_t d = dst->ne[0], rows = ggml_nrows(dst);
  // Neighbouring bounds meet, so no row is skipped or repeated: ten rows on four threads split 2,
  // 3, 2, 3.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const float* a = static_cast<const float*>(h->data) + r * 2 * d;
    const float* g = a + d;
    float* y = static_cast<float*>(dst->data) + r * d;
    // No tail loop is needed while d is a multiple of kLanes.
    for (int64_t i = 0; i < d; i += kLanes) store(y + i, load(a + i) / (splat(1.0f) + vexp(-load(g + i))));
  }
}

}  // namespace

bool glu_sigmoid_supported(const ggml_tensor* h) {
  // Each half must be whole vectors: 48 values fail, as 24 is not a multiple of 16.
  return h != nullptr && h->type == GGML_TYPE_F32 && ggml_is_contiguous(h) && h->ne[0] % (2 * kLanes) == 0;
}

// Checks nothing about h itself: glu_sigmoid_supported(h) must hold first.
ggml_tensor* glu_sigmoid(ggml_context* ctx, ggml_tensor* h) {
  ggml_tensor* args[1] = {h};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], h->ne[3], args, 1, compute,
                                  GGML_N_TASKS_MAX, nullptr);
  return ggml_set_name(y, "ext.glu");
}

}  // namespace vocrin::ggml_ext
