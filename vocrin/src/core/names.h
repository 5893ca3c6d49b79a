#pragma once
// Names the families share: the GGUF keys every family reads, the rows of a weight table (name,
// element-type class, shape in terms of the model's widths) with the transformer-layer rows every
// stack has, and the one helper for layer tensor names.
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vocrin {

namespace key {
inline constexpr char kCapabilityLangDetect[] = "stt.capability.lang_detect";
inline constexpr char kCapabilityStreaming[] = "stt.capability.streaming";
inline constexpr char kCapabilityTimestamps[] = "stt.capability.timestamps";
inline constexpr char kCapabilityTranslate[] = "stt.capability.translate";
inline constexpr char kFrontendCenter[] = "stt.frontend.center";
inline constexpr char kFrontendChunkLength[] = "stt.frontend.chunk_length";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendFMax[] = "stt.frontend.f_max";
inline constexpr char kFrontendFMin[] = "stt.frontend.f_min";
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendNSamples[] = "stt.frontend.n_samples";
inline constexpr char kFrontendNbMaxFrames[] = "stt.frontend.nb_max_frames";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFrontendPreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kTranslationPairs[] = "stt.translation.pairs";
inline constexpr char kTranslationTargetLanguages[] = "stt.translation.target_languages";
inline constexpr char kVariant[] = "stt.variant";
// The keys of one encoder or decoder stack, after its prefix ("stt.whisper.encoder.").
inline constexpr char kStackNLayers[] = "n_layers";
inline constexpr char kStackDModel[] = "d_model";
inline constexpr char kStackNHeads[] = "n_heads";
inline constexpr char kStackNKvHeads[] = "n_kv_heads";
inline constexpr char kStackFfnDim[] = "ffn_dim";
inline constexpr char kStackActivation[] = "activation";
}  // namespace key

// Element-type class of a weight: norms, biases and tables (F32); convolution kernels (F32, F16);
// projections and embeddings (F32, F16, BF16 and the quantized types).
enum class TensorKind : uint8_t { vector, conv, matrix };

// One dimension of a table shape: `times` x the width `width` names. A width is an index into the
// family's widths, or one of the stack's own widths (layer rows), or none (`times` alone).
inline constexpr int8_t kNoWidth = -1, kStackModel = -2, kStackFfn = -3;
struct Dim {
  int8_t width = kNoWidth;
  int32_t times = 1;
};
constexpr Dim fixed_dim(int32_t n) { return Dim{kNoWidth, n}; }
inline constexpr Dim kModelDim{kStackModel, 1};
inline constexpr Dim kFfnDim{kStackFfn, 1};

// One weight of a table: the field of `Record` it binds, its name (the leaf after the block
// prefix for a layer row), its element-type class and shape; an optional tensor may be absent.
// `legacy` is its name in legacy files (a leaf for a layer row), empty when it has none.
template <class Record>
struct TensorRow {
  ggml_tensor* Record::*field;
  std::string name;
  TensorKind kind;
  std::vector<Dim> shape;
  bool optional = false;
  std::string legacy;
};

// A bound weight and its bias (none: a null bias field).
template <class Layer>
struct Projection {
  ggml_tensor* Layer::*weight;
  ggml_tensor* Layer::*bias = nullptr;
};

// "<name>.weight" (and "<name>.bias"): a norm over the stack's model width.
template <class Layer>
void add_norm(std::vector<TensorRow<Layer>>& rows, const std::string& name, ggml_tensor* Layer::*weight,
              ggml_tensor* Layer::*bias = nullptr) {
  rows.push_back({weight, name + ".weight", TensorKind::vector, {kModelDim}});
  if (bias != nullptr) rows.push_back({bias, name + ".bias", TensorKind::vector, {kModelDim}});
}

// A projection [in, out] "<name>.weight" and its bias [out] "<name>.bias".
template <class Layer>
void add_projection(std::vector<TensorRow<Layer>>& rows, const std::string& name, Projection<Layer> p, Dim in,
                    Dim out) {
  rows.push_back({p.weight, name + ".weight", TensorKind::matrix, {in, out}});
  if (p.bias != nullptr) rows.push_back({p.bias, name + ".bias", TensorKind::vector, {out}});
}

// "<name>.q", ".k", ".v", ".out": the four model-width projections of an attention block.
template <class Layer>
void add_attention(std::vector<TensorRow<Layer>>& rows, const std::string& name, Projection<Layer> q,
                   Projection<Layer> k, Projection<Layer> v, Projection<Layer> out) {
  add_projection(rows, name + ".q", q, kModelDim, kModelDim);
  add_projection(rows, name + ".k", k, kModelDim, kModelDim);
  add_projection(rows, name + ".v", v, kModelDim, kModelDim);
  add_projection(rows, name + ".out", out, kModelDim, kModelDim);
}

// "<name>.fc1" [model, fc1_times x ffn] and "<name>.fc2" [ffn, model] of a feed-forward block (a
// gated block's fc1 holds value and gate: fc1_times 2).
template <class Layer>
void add_ffn(std::vector<TensorRow<Layer>>& rows, const std::string& name, Projection<Layer> fc1,
             Projection<Layer> fc2, int32_t fc1_times = 1) {
  add_projection(rows, name + ".fc1", fc1, kModelDim, Dim{kStackFfn, fc1_times});
  add_projection(rows, name + ".fc2", fc2, kFfnDim, kModelDim);
}

// One weight of a model with its shape worked out: what the binder looks up and the test models
// write. `layer` is the layer index of a layer tensor, -1 otherwise; `legacy` its full legacy name.
struct TableTensor {
  std::string name;
  TensorKind kind;
  std::vector<int64_t> ne;
  bool optional = false;
  int layer = -1;
  std::string legacy;
};

// The values a table's widths take for one model, indexed by the family's width names.
using Widths = std::vector<int64_t>;

// The widths of one stack in a family's widths: its layer count, model and feed-forward widths.
struct StackWidths {
  int8_t layers, model, ffn;
};

struct StackHParams;
// Writes the layer count, model and feed-forward widths of `s` at the indices of `at`.
void set_stack_widths(Widths& w, StackWidths at, const StackHParams& s);

// The layout of an encoder-decoder family: its widths start with the two stacks' widths (its own
// follow from kEncDecCount), its layer tensors are the block prefix with the layer index, then the
// table's leaf.
namespace width {
enum : int8_t { kEncLayers, kEncModel, kEncFfn, kDecLayers, kDecModel, kDecFfn, kEncDecCount };
}  // namespace width
inline constexpr StackWidths kEncoderStack{width::kEncLayers, width::kEncModel, width::kEncFfn};
inline constexpr StackWidths kDecoderStack{width::kDecLayers, width::kDecModel, width::kDecFfn};
namespace tensor {
inline constexpr char kEncBlock[] = "enc.blocks.%d.";
inline constexpr char kDecBlock[] = "dec.blocks.%d.";
}  // namespace tensor

// `dims` with the widths of `w` (stack widths through `stack`; without one they count as 0).
std::vector<int64_t> shape_of(const std::vector<Dim>& dims, const Widths& w, const StackWidths* stack = nullptr);

// `block` (a pattern with the layer index, such as "enc.blocks.%d.") with `layer`, then `leaf`.
std::string layer_tensor_name(const char* block, int layer, const char* leaf);

}  // namespace vocrin
