#pragma once
// Weights read back to the host as F32, and batch norms folded from them into new tensors at load.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "vocrin.h"

namespace vocrin::graph {

// The values of `t` (of any type with a conversion to F32) in `out`; a null tensor gives none.
// False, logged as "<who>: tensor "<name>" type <type> has no to_float", for a type without one.
bool host_values(const ggml_tensor* t, std::vector<float>* out, const char* who);
// The same as a new vector, empty where there is no conversion.
std::vector<float> host_values(const ggml_tensor* t);

// One batch norm: the file's weight, bias and running statistics, and where its folded scale and
// shift go.
struct BatchNorm {
  const ggml_tensor *w = nullptr, *b = nullptr, *mean = nullptr, *var = nullptr;
  ggml_tensor **scale = nullptr, **shift = nullptr;
};

// The batch norm of each block of a stack (fields bn_w, bn_b, bn_mean, bn_var, bn_scale, bn_shift).
template <class Block>
std::vector<BatchNorm> batch_norms(std::vector<Block>& blocks) {
  std::vector<BatchNorm> out;
  out.reserve(blocks.size());
  for (Block& k : blocks) out.push_back({k.bn_w, k.bn_b, k.bn_mean, k.bn_var, &k.bn_scale, &k.bn_shift});
  return out;
}

// Each batch norm (`channels` values) folded to an F32 scale and shift, and each tensor of `as_f32`
// that is not F32 replaced by an F32 copy, all in one new context and buffer on `backend`; nothing
// is made when there is nothing to make. A failed allocation gives 7, logged with `who`.
vocrin_status fold_batch_norms(const std::vector<BatchNorm>& norms, int64_t channels, ggml_backend_t backend,
                               const std::vector<ggml_tensor**>& as_f32, ggml_context** out_ctx,
                               ggml_backend_buffer_t* out_buffer, const char* who);

}  // namespace vocrin::graph
