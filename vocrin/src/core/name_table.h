#pragma once
// A family's weight table: model tensors and layer stacks in lookup order. The same table binds a
// loaded model's weights (through the checked lookup), lists every tensor with its shape for the
// test models, and maps legacy names.
#include <ggml.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/names.h"
#include "core/weight_binder.h"
#include "vocrin.h"

namespace vocrin {

// The value `Make` gives, made once: a family's weight_table() over its table builder.
template <auto Make>
const auto& table_once() {
  static const auto value = Make();
  return value;
}

template <class Weights>
class NameTable {
 public:
  // Tensors of the model itself (full names).
  NameTable& tensors(std::vector<TensorRow<Weights>> rows) {
    sections_.push_back({[rows](const Widths& w, std::vector<TableTensor>* out) {
                           for (const auto& r : rows) out->push_back(entry(r, r.name, r.legacy, w, nullptr, -1));
                         },
                         [rows](WeightBinder& b, const Widths& w, Weights* out) {
                           for (const auto& r : rows) out->*r.field = b.get(entry(r, r.name, {}, w, nullptr, -1));
                         },
                         nullptr});
    return *this;
  }

  // A stack of `Layer` records in `list`, one per layer: tensor "<block with the index><leaf>"
  // (legacy "<legacy_block with the index><legacy leaf>") for each row.
  template <class Layer>
  NameTable& layers(const char* block, std::vector<Layer> Weights::*list, StackWidths stack,
                    std::vector<TensorRow<Layer>> rows, const char* legacy_block = nullptr) {
    const std::string name = block, legacy = legacy_block != nullptr ? legacy_block : "";
    auto count = [stack](const Widths& w) {
      const int64_t n = stack.layers >= 0 && size_t(stack.layers) < w.size() ? w[size_t(stack.layers)] : 0;
      return n > 0 ? int(n) : 0;
    };
    sections_.push_back(
        {[=](const Widths& w, std::vector<TableTensor>* out) {
           for (int i = 0; i < count(w); ++i)
             for (const auto& r : rows) {
               std::string old;
               if (!legacy.empty() && !r.legacy.empty()) old = layer_tensor_name(legacy.c_str(), i, r.legacy.c_str());
               out->push_back(entry(r, layer_tensor_name(name.c_str(), i, r.name.c_str()), old, w, &stack, i));
             }
         },
         [=](WeightBinder& b, const Widths& w, Weights* out) {
           auto& layers = out->*list;
           for (size_t i = 0; i < layers.size() && b.ok; ++i)
             for (const auto& r : rows)
               layers[i].*r.field =
                   b.get(entry(r, layer_tensor_name(name.c_str(), int(i), r.name.c_str()), {}, w, &stack, int(i)));
           // A layer count below the file's layers would leave weights unused and the network cut short.
           for (const auto& r : rows) {
             if (!b.ok) break;
             const std::string next = layer_tensor_name(name.c_str(), int(layers.size()), r.name.c_str());
             if (ggml_get_tensor(b.ctx, next.c_str()) != nullptr) {
               log_printf(VOCRIN_LOG_ERROR, "%s: the file holds tensor \"%s\", past the %zu layers its layer count gives",
                          b.who, next.c_str(), layers.size());
               b.ok = false;
             }
           }
         },
         [=](const Widths& w, Weights* out) { (out->*list).assign(size_t(count(w)), Layer{}); }});
    return *this;
  }

  // Every tensor of a model of widths `w`, in lookup order.
  std::vector<TableTensor> list(const Widths& w) const {
    std::vector<TableTensor> out;
    for (const auto& s : sections_) s.list(w, &out);
    return out;
  }

  // Sizes the layer lists, then looks every tensor up in `ctx`; 0, or 4 at the first tensor that
  // fails (logged with `who`), the tensors found so far kept.
  vocrin_status bind(ggml_context* ctx, const Widths& w, const char* who, Weights* out) const {
    if (ctx == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
    for (const auto& s : sections_)
      if (s.size) s.size(w, out);
    WeightBinder b{ctx, who};
    for (const auto& s : sections_)
      if (b.ok) s.bind(b, w, out);
    return b.ok ? VOCRIN_STATUS_OK : VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }

 private:
  template <class Record>
  static TableTensor entry(const TensorRow<Record>& r, std::string name, std::string legacy, const Widths& w,
                         const StackWidths* stack, int layer) {
    return TableTensor{std::move(name), r.kind, shape_of(r.shape, w, stack), r.optional, layer, std::move(legacy)};
  }

  struct Section {
    std::function<void(const Widths&, std::vector<TableTensor>*)> list;
    std::function<void(WeightBinder&, const Widths&, Weights*)> bind;
    std::function<void(const Widths&, Weights*)> size;
  };
  std::vector<Section> sections_;
};

}  // namespace vocrin
