#pragma once
// Whisper's names, each said once: the GGUF keys, the file's tensors, and the weight table that
// binds the weights, writes the test models and maps the legacy .bin names.
#include <ggml.h>

#include <vector>

#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::whisper {

struct WhisperHParams;
struct WhisperWeights;

namespace key {
// The keys every family reads (stt.frontend.*, stt.capability.*) are vocrin::key's.
using namespace vocrin::key;
inline constexpr char kEncoderStack[] = "stt.whisper.encoder.";
inline constexpr char kDecoderStack[] = "stt.whisper.decoder.";
inline constexpr char kBeginSuppressTokens[] = "stt.whisper.begin_suppress_tokens";
inline constexpr char kDecoderMaxTargetPositions[] = "stt.whisper.decoder.max_target_positions";
inline constexpr char kDecoderNLayers[] = "stt.whisper.decoder.n_layers";
inline constexpr char kDecoderScaleEmbedding[] = "stt.whisper.decoder.scale_embedding";
inline constexpr char kDecoderTieWordEmbeddings[] = "stt.whisper.decoder.tie_word_embeddings";
inline constexpr char kDecoderVocabSize[] = "stt.whisper.decoder.vocab_size";
inline constexpr char kDecoderStartTokenId[] = "stt.whisper.decoder_start_token_id";
inline constexpr char kEncoderMaxSourcePositions[] = "stt.whisper.encoder.max_source_positions";
inline constexpr char kEncoderNLayers[] = "stt.whisper.encoder.n_layers";
inline constexpr char kEncoderNumMelBins[] = "stt.whisper.encoder.num_mel_bins";
inline constexpr char kNoTimestampsTokenId[] = "stt.whisper.no_timestamps_token_id";
inline constexpr char kPrevSotTokenId[] = "stt.whisper.prev_sot_token_id";
inline constexpr char kSotTokenId[] = "stt.whisper.sot_token_id";
inline constexpr char kSuppressTokens[] = "stt.whisper.suppress_tokens";
inline constexpr char kTranscribeTokenId[] = "stt.whisper.transcribe_token_id";
inline constexpr char kTranslateTokenId[] = "stt.whisper.translate_token_id";
}  // namespace key

namespace tensor {
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindow[] = "frontend.window";
inline constexpr char kConv0Weight[] = "enc.conv.0.weight";
inline constexpr char kConv0Bias[] = "enc.conv.0.bias";
inline constexpr char kConv1Weight[] = "enc.conv.1.weight";
inline constexpr char kConv1Bias[] = "enc.conv.1.bias";
inline constexpr char kEncPosEmb[] = "enc.pos_emb.weight";
inline constexpr char kEncNormWeight[] = "enc.final_norm.weight";
inline constexpr char kEncNormBias[] = "enc.final_norm.bias";
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecPosEmb[] = "dec.pos_emb.weight";
inline constexpr char kDecNormWeight[] = "dec.final_norm.weight";
inline constexpr char kDecNormBias[] = "dec.final_norm.bias";
// Layer tensors: the shared block prefixes (vocrin::tensor's) and, in legacy files, these.
using namespace vocrin::tensor;
inline constexpr char kLegacyEncBlock[] = "encoder.blocks.%d.";
inline constexpr char kLegacyDecBlock[] = "decoder.blocks.%d.";
}  // namespace tensor

// The widths the weight table's shapes name (indices into table_widths), after the two stacks'.
namespace width {
using namespace vocrin::width;
enum : int8_t {
  kMels = kEncDecCount,  // encoder num_mel_bins
  kFft, kFftBins,        // n_fft and n_fft / 2 + 1
  kSourcePositions, kTargetPositions, kVocab,
  kCount
};
}  // namespace width

// Every weight in lookup order: the front-end tables, the encoder (stem, positions, final norm,
// layers), the decoder (token and position tables, final norm, layers). Legacy names are those of
// the legacy single-file format ("encoder.conv1.weight", "decoder.blocks.%d.attn.query.weight").
const NameTable<WhisperWeights>& weight_table();
Widths table_widths(const WhisperHParams& hp);

// The leaf that proves a layer is present ("attn.q.weight", "self_attn.q.weight").
inline constexpr char kEncLayerProbe[] = "attn.q.weight";
inline constexpr char kDecLayerProbe[] = "self_attn.q.weight";

}  // namespace vocrin::whisper
