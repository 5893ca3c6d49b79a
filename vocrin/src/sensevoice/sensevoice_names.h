#pragma once
// SenseVoice's names, each said once: the GGUF keys and the weight table that binds the weights
// and writes the test models.
#include <ggml.h>

#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::sensevoice {

struct Hparams;
struct Weights;

namespace key {
using namespace vocrin::key;
inline constexpr char kNBlocks[] = "stt.sensevoice.encoder.n_blocks";
inline constexpr char kTpBlocks[] = "stt.sensevoice.encoder.tp_blocks";
inline constexpr char kDModel[] = "stt.sensevoice.encoder.d_model";
inline constexpr char kDInput[] = "stt.sensevoice.encoder.d_input";
inline constexpr char kNHeads[] = "stt.sensevoice.encoder.n_heads";
inline constexpr char kDFf[] = "stt.sensevoice.encoder.d_ff";
inline constexpr char kKernelSize[] = "stt.sensevoice.encoder.kernel_size";
inline constexpr char kSanmShift[] = "stt.sensevoice.encoder.sanm_shift";
inline constexpr char kAttentionType[] = "stt.sensevoice.encoder.attention_type";
inline constexpr char kNormalizeBefore[] = "stt.sensevoice.encoder.normalize_before";
inline constexpr char kLangAuto[] = "stt.sensevoice.special.lang_auto";
inline constexpr char kLangZh[] = "stt.sensevoice.special.lang_zh";
inline constexpr char kLangEn[] = "stt.sensevoice.special.lang_en";
inline constexpr char kLangYue[] = "stt.sensevoice.special.lang_yue";
inline constexpr char kLangJa[] = "stt.sensevoice.special.lang_ja";
inline constexpr char kLangKo[] = "stt.sensevoice.special.lang_ko";
inline constexpr char kLangNospeech[] = "stt.sensevoice.special.lang_nospeech";
inline constexpr char kWithItn[] = "stt.sensevoice.special.withitn";
inline constexpr char kWoItn[] = "stt.sensevoice.special.woitn";
inline constexpr char kFrontendFbankStyle[] = "stt.frontend.fbank_style";
inline constexpr char kFrontendUpscaleSamples[] = "stt.frontend.upscale_samples";
inline constexpr char kFrontendSnipEdges[] = "stt.frontend.snip_edges";
inline constexpr char kFrontendLfrM[] = "stt.frontend.lfr_m";
inline constexpr char kFrontendLfrN[] = "stt.frontend.lfr_n";
}  // namespace key

namespace tensor {
inline constexpr char kCmvnShift[] = "frontend.cmvn.shift";
inline constexpr char kCmvnScale[] = "frontend.cmvn.scale";
inline constexpr char kEmbed[] = "enc.embed.weight";
inline constexpr char kFirstBlock[] = "enc.encoders0.%d.";
inline constexpr char kEncoderBlock[] = "enc.encoders.%d.";
inline constexpr char kTpBlock[] = "enc.tp_encoders.%d.";
inline constexpr char kAfterNormWeight[] = "enc.after_norm.weight";
inline constexpr char kAfterNormBias[] = "enc.after_norm.bias";
inline constexpr char kTpNormWeight[] = "enc.tp_norm.weight";
inline constexpr char kTpNormBias[] = "enc.tp_norm.bias";
inline constexpr char kCtcWeight[] = "ctc.head.weight";
inline constexpr char kCtcBias[] = "ctc.head.bias";
}  // namespace tensor

// The widths the weight table's shapes name (indices into table_widths).
namespace width {
enum : int8_t {
  kInput,      // d_input
  kModel,      // d_model
  kFfn,        // d_ff
  kKernel,     // kernel_size
  kVocab,      // the tokenizer's token count
  kOne,        // the single first layer
  kEncoders,   // n_blocks - 1
  kTpLayers,   // tp_blocks
  kPromptTable, // 16
  kCount
};
}  // namespace width

// Every weight in lookup order: CMVN, the prompt table, the first layer, the encoder layers and
// their norm, the tp layers and their norm, the CTC head.
const NameTable<Weights>& weight_table();
Widths table_widths(const Hparams& hp);

}  // namespace vocrin::sensevoice
