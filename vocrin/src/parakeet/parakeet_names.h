/*
 * Holds the strings and ids through which model files and code meet: metadata keys, tensor names
 * and symbolic widths. The widths are positions in the vector that table_widths returns, and the
 * rows of weight_table refer to them by id, so a table can be written without knowing any size. A
 * caller needs both results for the same hyperparameters to get concrete shapes. The nested
 * namespaces also pull in the shared keys, tensor names and encoder widths, so users can reach
 * them through one qualifier.
 */
#pragma once
// Parakeet's names, each said once: the GGUF keys and the weight table that binds the weights and
// writes the test models.
#include <ggml.h>

#include "core/graph/blocks/conformer_weights.h"
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::parakeet {

// Forward declarations are enough here, because the hyperparameters are taken by reference and the
// weights appear just as a template argument of a declared return type.
struct ParakeetHParams;
struct ParakeetWeights;

namespace key {
using namespace vocrin::key;
// These strings are part of the file format. The constants can be renamed freely, but a changed
// letter inside a string no longer matches the key stored in existing model files.
inline constexpr char kHeadKind[] = "stt.parakeet.head_kind";
inline constexpr char kNLayers[] = "stt.parakeet.encoder.n_layers";
inline constexpr char kDModel[] = "stt.parakeet.encoder.d_model";
inline constexpr char kNHeads[] = "stt.parakeet.encoder.n_heads";
inline constexpr char kDFf[] = "stt.parakeet.encoder.d_ff";
inline constexpr char kConvKernel[] = "stt.parakeet.encoder.conv_kernel";
inline constexpr char kSubsamplingFactor[] = "stt.parakeet.encoder.subsampling_factor";
inline constexpr char kSubsamplingChannels[] = "stt.parakeet.encoder.subsampling_channels";
inline constexpr char kPosEmbMaxLen[] = "stt.parakeet.encoder.pos_emb_max_len";
inline constexpr char kUseBias[] = "stt.parakeet.encoder.use_bias";
inline constexpr char kXscaling[] = "stt.parakeet.encoder.xscaling";
inline constexpr char kAttContextLeft[] = "stt.parakeet.encoder.att_context_left";
inline constexpr char kAttContextRight[] = "stt.parakeet.encoder.att_context_right";
inline constexpr char kAttContextSizeChoices[] = "stt.parakeet.encoder.att_context_size_choices";
inline constexpr char kAttChunkLeftChoices[] = "stt.parakeet.encoder.att_chunk_left_choices";
inline constexpr char kAttChunkChunkChoices[] = "stt.parakeet.encoder.att_chunk_chunk_choices";
inline constexpr char kAttChunkRightChoices[] = "stt.parakeet.encoder.att_chunk_right_choices";
inline constexpr char kAttContextStyle[] = "stt.parakeet.encoder.att_context_style";
inline constexpr char kConvContextLeft[] = "stt.parakeet.encoder.conv_context_left";
inline constexpr char kConvContextRight[] = "stt.parakeet.encoder.conv_context_right";
inline constexpr char kConvNormType[] = "stt.parakeet.encoder.conv_norm_type";
inline constexpr char kPreEncodeCacheSize[] = "stt.parakeet.encoder.streaming.pre_encode_cache_size";
inline constexpr char kDropExtraPreEncoded[] = "stt.parakeet.encoder.streaming.drop_extra_pre_encoded";
inline constexpr char kSamplingFramesFirst[] = "stt.parakeet.encoder.streaming.sampling_frames_first";
inline constexpr char kPredHidden[] = "stt.parakeet.predictor.hidden";
inline constexpr char kPredLayers[] = "stt.parakeet.predictor.n_layers";
inline constexpr char kPredVocab[] = "stt.parakeet.predictor.vocab";
inline constexpr char kJointHidden[] = "stt.parakeet.joint.hidden";
inline constexpr char kJointExtraOutputs[] = "stt.parakeet.joint.num_extra_outputs";
inline constexpr char kJointActivation[] = "stt.parakeet.joint.activation";
inline constexpr char kTdtDurations[] = "stt.parakeet.tdt.durations";
inline constexpr char kTdtMaxSymbols[] = "stt.parakeet.tdt.max_symbols";
inline constexpr char kPromptNum[] = "stt.parakeet.prompt.num_prompts";
inline constexpr char kPromptHidden[] = "stt.parakeet.prompt.hidden";
inline constexpr char kPromptField[] = "stt.parakeet.prompt.field";
inline constexpr char kPromptActivation[] = "stt.parakeet.prompt.activation";
// Locales and indices are parallel lists: lookup_prompt_id pairs entry i of one with entry i of
// the other and stops at the end of the shorter one.
inline constexpr char kPromptLocales[] = "stt.parakeet.prompt.dictionary.locales";
inline constexpr char kPromptIndices[] = "stt.parakeet.prompt.dictionary.indices";
inline constexpr char kPromptAutoId[] = "stt.parakeet.prompt.auto_id";
inline constexpr char kSpkKernelLayers[] = "stt.parakeet.encoder.spk_kernel_layers";
inline constexpr char kSpkKernelType[] = "stt.parakeet.encoder.spk_kernel_type";
inline constexpr char kAddBgSpkKernel[] = "stt.parakeet.encoder.add_bg_spk_kernel";
inline constexpr char kDiarizerEmbedded[] = "stt.parakeet.diarizer.embedded";
inline constexpr char kDiarizerTensorPrefix[] = "stt.parakeet.diarizer.tensor_prefix";
}  // namespace key

namespace tensor {
// As with the keys, the text must equal the tensor name in the file; weight_table attaches the
// shape and the destination member.
inline constexpr char kCtcWeight[] = "head.ctc.weight";
inline constexpr char kCtcBias[] = "head.ctc.bias";
inline constexpr char kPredEmbed[] = "pred.embed.weight";
inline constexpr char kJointEncWeight[] = "joint.enc.weight";
inline constexpr char kJointEncBias[] = "joint.enc.bias";
inline constexpr char kJointPredWeight[] = "joint.pred.weight";
inline constexpr char kJointPredBias[] = "joint.pred.bias";
inline constexpr char kJointOutWeight[] = "joint.out.weight";
inline constexpr char kJointOutBias[] = "joint.out.bias";
// A printf-style prefix, completed by the layer number and a row's suffix: layer 1 with the suffix
// Wh gives pred.lstm.1.Wh.
inline constexpr char kPredLayer[] = "pred.lstm.%d.";
using namespace vocrin::tensor;
}  // namespace tensor

// The widths the table's shapes name.
namespace width {
using namespace vocrin::conformer::width;  // the encoder's, first
// Numbering continues from kEncoderCount so that these ids do not collide with the encoder's and
// both can index one vector. The underlying int8_t caps the ids at 127.
enum : int8_t {
  kPredLayers = kEncoderCount, kPredH, kPred4H, kPredV, kJointH, kJointOut, kClasses,
  kPromptIn, kPromptH, kSpk, kBgSpk,
  // Must stay last: table_widths sizes its vector with it, so an id placed after it would index
  // past the end.
  kCount
};
}  // namespace width

// Every weight of a model with these hyperparameters, in lookup order: the pre-encode, the blocks
// (biases of use_bias last in each), the head (CTC, or predictor then joint), the prompt MLP and
// the layer-0 speaker kernel. Which tensors exist depends on the hyperparameters.
NameTable<ParakeetWeights> weight_table(const ParakeetHParams& hp);
// The numeric size for each width id, indexed by the enum above. Counts such as kSpk are 0 when
// the feature is off.
Widths table_widths(const ParakeetHParams& hp);

}  // namespace vocrin::parakeet
