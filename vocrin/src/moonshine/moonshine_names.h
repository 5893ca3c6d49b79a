#pragma once
// Moonshine's names, each said once: the GGUF keys and the weight table that binds the weights
// and writes the test models.
#include <ggml.h>

#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::moonshine {

struct MoonshineHParams;
struct MoonshineWeights;

namespace key {
// The keys every family reads (stt.frontend.*, stt.capability.*) are vocrin::key's.
using namespace vocrin::key;
inline constexpr char kEncoderStack[] = "stt.moonshine.encoder.";
inline constexpr char kDecoderStack[] = "stt.moonshine.decoder.";
inline constexpr char kDecoderVocabSize[] = "stt.moonshine.decoder.vocab_size";
inline constexpr char kDecoderMaxPositionEmbeddings[] = "stt.moonshine.decoder.max_position_embeddings";
inline constexpr char kDecoderTieWordEmbeddings[] = "stt.moonshine.decoder.tie_word_embeddings";
inline constexpr char kBosTokenId[] = "stt.moonshine.bos_token_id";
inline constexpr char kEosTokenId[] = "stt.moonshine.eos_token_id";
inline constexpr char kPadTokenId[] = "stt.moonshine.pad_token_id";
inline constexpr char kDecoderStartTokenId[] = "stt.moonshine.decoder_start_token_id";
inline constexpr char kPartialRotaryFactor[] = "stt.moonshine.partial_rotary_factor";
inline constexpr char kRopeTheta[] = "stt.moonshine.rope_theta";
inline constexpr char kAttentionBias[] = "stt.moonshine.attention_bias";
inline constexpr char kPadHeadDimToMultipleOf[] = "stt.moonshine.pad_head_dim_to_multiple_of";
inline constexpr char kConvStemChannels[] = "stt.moonshine.conv_stem.channels";
inline constexpr char kConvStemKernelSizes[] = "stt.moonshine.conv_stem.kernel_sizes";
inline constexpr char kConvStemStrides[] = "stt.moonshine.conv_stem.strides";
inline constexpr char kConvStemGroupnormNumGroups[] = "stt.moonshine.conv_stem.groupnorm_num_groups";
inline constexpr char kConvStemGroupnormEps[] = "stt.moonshine.conv_stem.groupnorm_eps";
}  // namespace key

namespace tensor {
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecNormWeight[] = "dec.final_norm.weight";
// Layer tensors: the shared block prefixes.
using namespace vocrin::tensor;
}  // namespace tensor

// The widths the weight table's shapes name (indices into table_widths), after the two stacks'.
namespace width {
using namespace vocrin::width;
enum : int8_t {
  kVocab = kEncDecCount,
  kKernel0, kKernel1, kKernel2,     // the stem's kernel sizes
  kChannel0, kChannel1, kChannel2,  // and channels
  kCount
};
}  // namespace width

// Every weight in lookup order: the convolution stem and its group norm, the encoder's final norm
// and layers, the token table, the decoder's final norm and layers (a gated feed-forward: fc1
// holds value and gate).
const NameTable<MoonshineWeights>& weight_table();
// The widths of a model; the stem's missing entries count as 0.
Widths table_widths(const MoonshineHParams& hp);

}  // namespace vocrin::moonshine
