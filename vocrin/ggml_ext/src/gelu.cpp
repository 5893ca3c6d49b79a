// Sixteen values at a time; the threads split the tensor in whole vectors.
#include "ggml_ext/gelu.h"

#include "gelu_vec.h"

namespace vocrin::ggml_ext {
namespace {

void compute(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  map_vectors(static_cast<const float*>(a->data), static_cast<float*>(dst->data), ggml_nelements(a), ith, nth,
              [](const float* in, float* out) {
#if !defined(__AVX512F__) && defined(__AVX__)
                // Two eight-value halves, each in one AVX register, cover the same sixteen values
                // that gelu16 takes in the other branch.
                store8(out, gelu8(load8(in)));
                store8(out + 8, gelu8(load8(in + 8)));
#else
                store(out, gelu16(load(in)));
#endif
              });
}

}  // namespace

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
  // compute reads the data as one flat run of floats, so other types and tensors with gaps between
  // rows go to the stock ggml node.
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
  return ggml_set_name(ggml_map_custom1(ctx, x, compute, GGML_N_TASKS_MAX, nullptr), "ext.gelu");
}

}  // namespace vocrin::ggml_ext
