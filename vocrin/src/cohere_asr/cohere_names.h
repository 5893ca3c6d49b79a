#pragma once
// Cohere's names, each said once: the GGUF keys and the weight table that binds the weights and
// writes the test models.
#include <ggml.h>

#include "aed/aed.h"
#include "aed/aed_names.h"
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::cohere {

struct CohereHParams;
using CohereWeights = aed::Weights;

namespace key {
using namespace vocrin::key;
inline constexpr char kEncNLayers[] = "stt.cohere.encoder.n_layers";
inline constexpr char kEncDModel[] = "stt.cohere.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.cohere.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.cohere.encoder.d_ff";
inline constexpr char kEncConvKernel[] = "stt.cohere.encoder.conv_kernel";
inline constexpr char kEncSubsamplingFactor[] = "stt.cohere.encoder.subsampling_factor";
inline constexpr char kEncSubsamplingChannels[] = "stt.cohere.encoder.subsampling_channels";
inline constexpr char kEncPosEmbMaxLen[] = "stt.cohere.encoder.pos_emb_max_len";
inline constexpr char kEncUseBias[] = "stt.cohere.encoder.use_bias";
inline constexpr char kDecNLayers[] = "stt.cohere.decoder.n_layers";
inline constexpr char kDecHiddenSize[] = "stt.cohere.decoder.hidden_size";
inline constexpr char kDecNHeads[] = "stt.cohere.decoder.n_heads";
inline constexpr char kDecInnerSize[] = "stt.cohere.decoder.inner_size";
inline constexpr char kDecMaxSeqLen[] = "stt.cohere.decoder.max_seq_len";
inline constexpr char kDecActivation[] = "stt.cohere.decoder.activation";
inline constexpr char kDecoderStartTokenId[] = "stt.cohere.decoder_start_token_id";
inline constexpr char kHeadLogSoftmax[] = "stt.cohere.head.log_softmax";
inline constexpr char kHeadTiedWeights[] = "stt.cohere.head.tied_weights";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
}  // namespace key

namespace tensor {
inline constexpr char kTokenEmbd[] = "dec.embed.token.weight";
inline constexpr char kPosEnc[] = "dec.embed.pos_enc";
inline constexpr char kHeadBias[] = "head.bias";
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindow[] = "frontend.window";
using namespace vocrin::tensor;
}  // namespace tensor

namespace width = vocrin::aed::width;

// Which weights a table holds: all of them in lookup order, or the two parts the binder looks up
// around the token embedding (checked on its own: any type, only its width).
enum class TablePart { all, before_embedding, after_embedding };
const NameTable<CohereWeights>& weight_table(TablePart part = TablePart::all);
Widths table_widths(const CohereHParams& hp);

}  // namespace vocrin::cohere
