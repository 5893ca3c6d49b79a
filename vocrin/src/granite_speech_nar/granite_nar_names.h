/*
 * Holds the GGUF keys, the indices of the symbolic widths and the access to the weight table.
 * read_hparams looks values up by these keys, and the checks repeat them in their messages. The
 * table refers to sizes by width index, and table_widths supplies the numbers for one model, so
 * the enum, the table and that function have to change together.
 */
#pragma once
// Granite Speech NAR's names, each said once: the GGUF keys and the weight table.
#include <vector>

#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::granite_nar {

// Forward declarations suffice because this header uses both types only in references and as
// template arguments.
struct Hparams;
struct Weights;

namespace key {
using namespace vocrin::key;
// Adjacent literals join at compile time, so GNAR_ENC "hidden" is
// "stt.granite_nar.encoder.hidden". The macros are undefined after the last key and do not reach
// files that include this header.
#define GNAR_ENC "stt.granite_nar.encoder."
#define GNAR_PRJ "stt.granite_nar.projector."
#define GNAR_TXT "stt.granite_nar.text."
inline constexpr char kEncNLayers[] = GNAR_ENC "n_layers";
inline constexpr char kEncHidden[] = GNAR_ENC "hidden";
inline constexpr char kEncNHeads[] = GNAR_ENC "n_heads";
inline constexpr char kEncHeadDim[] = GNAR_ENC "head_dim";
inline constexpr char kEncInputDim[] = GNAR_ENC "input_dim";
inline constexpr char kEncOutputDim[] = GNAR_ENC "output_dim";
// 0 declares a model without the BPE head.
inline constexpr char kBpeOutputDim[] = GNAR_ENC "bpe_output_dim";
inline constexpr char kBpePoolWindow[] = GNAR_ENC "bpe_pool_window";
inline constexpr char kBpeBlankId[] = GNAR_ENC "bpe_blank_id";
inline constexpr char kSelfCondLayer[] = GNAR_ENC "self_cond_layer";
inline constexpr char kFeedforwardMult[] = GNAR_ENC "feedforward_mult";
inline constexpr char kConvKernelSize[] = GNAR_ENC "conv_kernel_size";
inline constexpr char kConvExpansion[] = GNAR_ENC "conv_expansion";
inline constexpr char kMaxPosEmb[] = GNAR_ENC "max_pos_emb";
inline constexpr char kContextSize[] = GNAR_ENC "context_size";
// Signed 32-bit array, since negative entries count from the last block.
inline constexpr char kLayerIndices[] = GNAR_ENC "layer_indices";
inline constexpr char kPrjNLayers[] = GNAR_PRJ "n_layers";
inline constexpr char kPrjHidden[] = GNAR_PRJ "hidden";
inline constexpr char kPrjMlpRatio[] = GNAR_PRJ "mlp_ratio";
inline constexpr char kPrjNHeads[] = GNAR_PRJ "n_heads";
inline constexpr char kPrjEncoderDim[] = GNAR_PRJ "encoder_dim";
inline constexpr char kPrjNumEncoderLayers[] = GNAR_PRJ "num_encoder_layers";
inline constexpr char kPrjBlockSize[] = GNAR_PRJ "block_size";
// Must divide the block size; the quotient is the number of tokens per window.
inline constexpr char kPrjDownsampleRate[] = GNAR_PRJ "downsample_rate";
inline constexpr char kPrjLlmDim[] = GNAR_PRJ "llm_dim";
inline constexpr char kPrjLayernormEps[] = GNAR_PRJ "layernorm_eps";
inline constexpr char kPrjAttnBias[] = GNAR_PRJ "attn_bias";
inline constexpr char kPrjMlpBias[] = GNAR_PRJ "mlp_bias";
// Belongs to none of the three sections, so the key is written out in full.
inline constexpr char kScaleProjectedEmbeddings[] = "stt.granite_nar.scale_projected_embeddings";
inline constexpr char kTxtNLayers[] = GNAR_TXT "n_layers";
// Must equal the projector's llm_dim.
inline constexpr char kTxtHidden[] = GNAR_TXT "hidden";
inline constexpr char kTxtIntermediate[] = GNAR_TXT "intermediate";
inline constexpr char kTxtNHeads[] = GNAR_TXT "n_heads";
inline constexpr char kTxtNKvHeads[] = GNAR_TXT "n_kv_heads";
inline constexpr char kTxtHeadDim[] = GNAR_TXT "head_dim";
inline constexpr char kTxtHiddenAct[] = GNAR_TXT "hidden_act";
inline constexpr char kTxtRmsNormEps[] = GNAR_TXT "rms_norm_eps";
inline constexpr char kTxtRopeTheta[] = GNAR_TXT "rope_theta";
inline constexpr char kTxtMaxPositionEmbeddings[] = GNAR_TXT "max_position_embeddings";
inline constexpr char kTxtTieWordEmbeddings[] = GNAR_TXT "tie_word_embeddings";
inline constexpr char kTxtVocabSize[] = GNAR_TXT "vocab_size";
inline constexpr char kTxtEmbeddingMultiplier[] = GNAR_TXT "embedding_multiplier";
inline constexpr char kTxtLogitsScaling[] = GNAR_TXT "logits_scaling";
inline constexpr char kTxtAttentionMultiplier[] = GNAR_TXT "attention_multiplier";
inline constexpr char kTxtResidualMultiplier[] = GNAR_TXT "residual_multiplier";
inline constexpr char kTxtBosId[] = GNAR_TXT "bos_id";
// Required in the file, yet load_steps replaces the value with the tokenizer's.
inline constexpr char kTxtEosId[] = GNAR_TXT "eos_id";
inline constexpr char kTxtPadId[] = GNAR_TXT "pad_id";
inline constexpr char kCtcChars[] = "stt.granite_nar.ctc_chars";
#undef GNAR_ENC
#undef GNAR_PRJ
#undef GNAR_TXT
}  // namespace key

namespace width {
// Positions in the Widths vector. kCount sizes that vector and must stay last; a new entry goes
// before it and needs its assignment in table_widths.
enum : int8_t { kEncLayers, kH, kInput, kOut, kBpe, kFfn, kAttn, kAttn2, kHeadDim, kRelRows, kConv, kConv2, kKernel,
                kPrjNorms, kEp, kEpL, kPrjLayers, kD, kMlp, kQ, kS, kDl, kDecLayers, kT, kVocab, kG, kAq, kAk,
                kBins, kMels, kWin, kCount };
}  // namespace width

const NameTable<Weights>& weight_table();
Widths table_widths(const Hparams& hp);
// The tensors of a model of these hyperparameters: the table's list without the BPE head when
// bpe_output_dim is 0, with it required otherwise.
std::vector<TableTensor> model_tensors(const Hparams& hp);

}  // namespace vocrin::granite_nar
