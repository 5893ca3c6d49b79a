/*
 * Turns the symbolic dimensions and name patterns of weight tables into concrete shapes and layer
 * tensor names. Shapes are looked up in a width vector, whose stack entries set_stack_widths fills
 * in.
 */
#include "core/names.h"

#include <cstdio>

#include "core/family_load.h"

namespace vocrin {

std::vector<int64_t> shape_of(const std::vector<Dim>& dims, const Widths& w, const StackWidths* stack) {
  auto width = [&](int8_t i) -> int64_t {
    if (stack != nullptr && i == kStackModel) i = stack->model;
    if (stack != nullptr && i == kStackFfn) i = stack->ffn;
    return i >= 0 && size_t(i) < w.size() ? w[size_t(i)] : 0;
  };
  std::vector<int64_t> ne;
  ne.reserve(dims.size());
  // With a feed-forward width of 2048, Dim{kStackFfn, 2} gives 4096, while fixed_dim(3) gives 3
  // without any lookup.
  for (const Dim& d : dims) ne.push_back(d.width == kNoWidth ? d.times : d.times * width(d.width));
  return ne;
}

void set_stack_widths(Widths& w, StackWidths at, const StackHParams& s) {
  auto set = [&](int8_t i, int v) {
    if (i >= 0 && size_t(i) < w.size()) w[size_t(i)] = v;
  };
  set(at.layers, s.n_layers);
  set(at.model, s.d_model);
  set(at.ffn, s.ffn_dim);
}

std::string layer_tensor_name(const char* block, int layer, const char* leaf) {
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, block, layer);
  return std::string(prefix) + leaf;
}

}  // namespace vocrin
