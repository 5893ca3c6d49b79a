/*
 * Reads tensors back from a backend as F32 and, at load, folds batch norms into one scale and one
 * shift per channel. Both readers fetch the stored bytes and convert them on the host;
 * fold_batch_norms uses the one that does not log. It works in two phases, since the tensors of a
 * context must be declared before their buffer is allocated: first the new tensors, then their
 * values.
 */
#include "core/graph/blocks/host_weights.h"

#include "core/graph/blocks/conv.h"
#include "core/logging.h"

namespace vocrin::graph {

bool host_values(const ggml_tensor* t, std::vector<float>* out, const char* who) {
  out->clear();
  // A null tensor is a success without values, so only the return value tells it from a failed
  // conversion.
  if (t == nullptr) return true;
  const size_t n = size_t(ggml_nelements(t));
  out->resize(n);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out->data(), 0, n * sizeof(float));
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" type %s has no to_float", who, t->name, ggml_type_name(t->type));
    out->clear();
    return false;
  }
  // Sized by ggml_nbytes because quantised types store whole blocks, while to_float counts
  // elements.
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out->data(), int64_t(n));
  return true;
}

std::vector<float> host_values(const ggml_tensor* t) {
  std::vector<float> v;
  if (t == nullptr) return v;
  const size_t n = size_t(ggml_nelements(t));
  if (t->type == GGML_TYPE_F32) {
    v.resize(n);
    ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(float));
    return v;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) return v;
  v.resize(n);
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), v.data(), int64_t(n));
  return v;
}

vocrin_status fold_batch_norms(const std::vector<BatchNorm>& norms, int64_t channels, ggml_backend_t backend,
                               const std::vector<ggml_tensor**>& as_f32, ggml_context** out_ctx,
                               ggml_backend_buffer_t* out_buffer, const char* who) {
  std::vector<ggml_tensor**> copies;
  // The addresses of the pointers are kept, so that the owner's field can be redirected to the
  // copy below.
  for (ggml_tensor** t : as_f32)
    if (t != nullptr && *t != nullptr && (*t)->type != GGML_TYPE_F32) copies.push_back(t);
  // Tested before the arguments: with nothing to make, a null backend is accepted and the outputs
  // stay untouched.
  if (norms.empty() && copies.empty()) return VOCRIN_STATUS_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr || channels < 1)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The context holds tensor headers only (no_alloc): 10 norms and 3 copies need 10 * 2 + 3 = 23
  // of them.
  ggml_init_params ip{(norms.size() * 2 + copies.size()) * ggml_tensor_overhead() + 256, nullptr, true};
  *out_ctx = ggml_init(ip);
  if (*out_ctx == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", who);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  for (const BatchNorm& n : norms) {
    *n.scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, channels);
    *n.shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, channels);
  }
  // f32[i] belongs to copies[i]; the upload loop relies on this order.
  std::vector<ggml_tensor*> f32;
  for (ggml_tensor** t : copies) f32.push_back(ggml_new_tensor(*out_ctx, GGML_TYPE_F32, GGML_MAX_DIMS, (*t)->ne));
  *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
  if (*out_buffer == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", who);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  const size_t bytes = static_cast<size_t>(channels) * sizeof(float);
  const size_t n = static_cast<size_t>(channels);
  // One pair of host arrays serves every norm, as each upload finishes before the next fold
  // overwrites them.
  std::vector<float> scale(n), shift(n);
  for (const BatchNorm& n : norms) {
    const std::vector<float> w = host_values(n.w), b = host_values(n.b), mean = host_values(n.mean),
                             var = host_values(n.var);
    vocrin::fold_batch_norm(w.data(), b.data(), mean.data(), var.data(), int(channels), scale.data(), shift.data());
    ggml_backend_tensor_set(*n.scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(*n.shift, shift.data(), 0, bytes);
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    // The old tensor is read before its pointer is redirected, and it is not freed here.
    const std::vector<float> v = host_values(*copies[i]);
    ggml_backend_tensor_set(f32[i], v.data(), 0, v.size() * sizeof(float));
    *copies[i] = f32[i];
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::graph
