#pragma once
// Checked lookups of a family's weight table: the element types each kind of tensor may have, and
// a binder that stops at the first tensor that fails (it has logged why).
#include <ggml.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "core/names.h"
#include "core/tensor_load.h"

namespace vocrin {

// Norms, biases and tables; convolution kernels; projections and embeddings.
inline constexpr ggml_type kVectorTypes[] = {GGML_TYPE_F32};
inline constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
inline constexpr ggml_type kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The types a tensor of `kind` may have, and their count.
inline const ggml_type* allowed_types(TensorKind kind, size_t* n) {
  switch (kind) {
    case TensorKind::vector: *n = std::size(kVectorTypes); return kVectorTypes;
    case TensorKind::conv: *n = std::size(kConvTypes); return kConvTypes;
    case TensorKind::matrix: break;
  }
  *n = std::size(kMatrixTypes);
  return kMatrixTypes;
}

struct WeightBinder {
  ggml_context* ctx;
  const char* who;
  bool ok = true;

  ggml_tensor* get(const std::string& name, const ggml_type* types, size_t n_types, const int64_t* ne, size_t n_ne) {
    if (!ok) return nullptr;
    ggml_tensor* t = get_tensor_checked(ctx, name.c_str(), types, n_types, ne, n_ne, who);
    if (t == nullptr) ok = false;
    return t;
  }
  ggml_tensor* get(const std::string& name, const ggml_type* types, size_t n_types, std::initializer_list<int64_t> ne) {
    return get(name, types, n_types, ne.begin(), ne.size());
  }
  // A tensor of a table: its kind's types and its shape; an absent optional tensor is null.
  ggml_tensor* get(const TableTensor& s) {
    if (!ok || (s.optional && ggml_get_tensor(ctx, s.name.c_str()) == nullptr)) return nullptr;
    size_t n = 0;
    const ggml_type* types = allowed_types(s.kind, &n);
    return get(s.name, types, n, s.ne.data(), s.ne.size());
  }
  ggml_tensor* v(const std::string& n, std::initializer_list<int64_t> ne) { return get(n, kVectorTypes, 1, ne); }
  ggml_tensor* c(const std::string& n, std::initializer_list<int64_t> ne) { return get(n, kConvTypes, 2, ne); }
  ggml_tensor* m(const std::string& n, std::initializer_list<int64_t> ne) { return get(n, kMatrixTypes, 11, ne); }
};

}  // namespace vocrin
