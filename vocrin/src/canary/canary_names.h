#pragma once
// Canary's names, each said once: the GGUF keys and the weight table that binds the weights and
// writes the test models.
#include "aed/aed.h"
#include "aed/aed_names.h"
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::canary {

struct CanaryHParams;

namespace tensor {
inline constexpr char kTokenEmbd[] = "dec.embed.token.weight";
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindow[] = "frontend.window";
inline constexpr char kDecLayer[] = "dec.layer.%d.";
using namespace vocrin::tensor;
}  // namespace tensor

namespace width = vocrin::aed::width;

// All the weights in lookup order (the projection only for a model that has one), or the parts the
// binder looks up around the token embedding (checked on its own: any type, its two dimensions).
enum class TablePart { all, before_embedding, after_embedding };
const NameTable<aed::Weights>& weight_table(bool projection, TablePart part = TablePart::all);
Widths table_widths(const CanaryHParams& hp);

}  // namespace vocrin::canary
