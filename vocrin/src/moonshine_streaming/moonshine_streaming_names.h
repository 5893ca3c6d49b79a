#pragma once
// Moonshine streaming's names, each said once: the GGUF keys and the weight table that binds the
// weights and writes the test models.
#include <ggml.h>

#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::moonshine_streaming {

struct MoonshineStreamingHParams;
struct MoonshineStreamingWeights;

namespace key {
using namespace vocrin::key;
inline constexpr char kEncoderPrefix[] = "stt.moonshine_streaming.encoder.";
inline constexpr char kDecoderPrefix[] = "stt.moonshine_streaming.decoder.";
inline constexpr char kEncoderHeadDim[] = "stt.moonshine_streaming.encoder.head_dim";
inline constexpr char kEncoderFrameMs[] = "stt.moonshine_streaming.encoder.frame_ms";
inline constexpr char kEncoderFrameLen[] = "stt.moonshine_streaming.encoder.frame_len";
inline constexpr char kEncoderSlidingWindows[] = "stt.moonshine_streaming.encoder.sliding_windows";
inline constexpr char kDecoderHeadDim[] = "stt.moonshine_streaming.decoder.head_dim";
inline constexpr char kDecoderVocabSize[] = "stt.moonshine_streaming.decoder.vocab_size";
inline constexpr char kDecoderMaxPositionEmbeddings[] = "stt.moonshine_streaming.decoder.max_position_embeddings";
inline constexpr char kDecoderTieWordEmbeddings[] = "stt.moonshine_streaming.decoder.tie_word_embeddings";
inline constexpr char kBosTokenId[] = "stt.moonshine_streaming.bos_token_id";
inline constexpr char kEosTokenId[] = "stt.moonshine_streaming.eos_token_id";
inline constexpr char kPadTokenId[] = "stt.moonshine_streaming.pad_token_id";
inline constexpr char kDecoderStartTokenId[] = "stt.moonshine_streaming.decoder_start_token_id";
inline constexpr char kPartialRotaryFactor[] = "stt.moonshine_streaming.partial_rotary_factor";
inline constexpr char kRopeTheta[] = "stt.moonshine_streaming.rope_theta";
inline constexpr char kAttentionBias[] = "stt.moonshine_streaming.attention_bias";
inline constexpr char kPadHeadDimToMultipleOf[] = "stt.moonshine_streaming.pad_head_dim_to_multiple_of";
inline constexpr char kCmvnEps[] = "stt.moonshine_streaming.cmvn_eps";
inline constexpr char kEncoderHiddenSize[] = "stt.moonshine_streaming.encoder_hidden_size";
inline constexpr char kAdapterHasProj[] = "stt.moonshine_streaming.adapter_has_proj";
}  // namespace key

namespace tensor {
using namespace vocrin::tensor;
inline constexpr char kLogK[] = "enc.embedder.comp.log_k";
inline constexpr char kEmbedderLinear[] = "enc.embedder.linear.weight";
inline constexpr char kConv1Weight[] = "enc.embedder.conv1.weight";
inline constexpr char kConv1Bias[] = "enc.embedder.conv1.bias";
inline constexpr char kConv2Weight[] = "enc.embedder.conv2.weight";
inline constexpr char kConv2Bias[] = "enc.embedder.conv2.bias";
inline constexpr char kEncNormWeight[] = "enc.final_norm.weight";
inline constexpr char kPosEmb[] = "adapter.pos_emb.weight";
inline constexpr char kAdapterProj[] = "adapter.proj.weight";
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecNormWeight[] = "dec.final_norm.weight";
inline constexpr char kLmHead[] = "dec.lm_head.weight";
}  // namespace tensor

namespace width {
using namespace vocrin::width;
enum : int8_t {
  kVocab = kEncDecCount,
  kFrameLen,
  kEncHeads,   // encoder n_heads x head_dim
  kPositions,  // max_position_embeddings
  kAdapterOut, // the projection's output width: D with a projection, 0 without (no such tensor)
  kCount
};
}  // namespace width

// Every weight in lookup order: the embedder and the encoder's final norm, the encoder layers, the
// adapter, the token table, the decoder's final norm and head, the decoder layers.
const NameTable<MoonshineStreamingWeights>& weight_table();
Widths table_widths(const MoonshineStreamingHParams& hp);

}  // namespace vocrin::moonshine_streaming
