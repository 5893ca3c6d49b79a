/*
 * Holds the strings and size indices that connect a MedASR GGUF file to the code. The key
 * constants name metadata entries, and the width enum numbers the sizes that tensor shapes refer
 * to. weight_table describes shapes by those numbers and table_widths turns the hyperparameters
 * into values for them, so the two have to agree on the enum.
 */
#pragma once
// MedASR's names, each said once: the GGUF keys and the weight table.
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::medasr {

// Forward declarations suffice because the functions below use these types by reference or as a
// template argument, which keeps medasr.h out of this header.
struct Hparams;
struct Tensors;

namespace key {
using namespace vocrin::key;
// These strings have to match the file byte for byte; changing one breaks the lookup in existing
// model files, while the constant's name is free to change.
inline constexpr char kNLayers[] = "stt.medasr.encoder.n_layers";
inline constexpr char kHidden[] = "stt.medasr.encoder.hidden";
inline constexpr char kNHeads[] = "stt.medasr.encoder.n_heads";
inline constexpr char kNKvHeads[] = "stt.medasr.encoder.n_kv_heads";
inline constexpr char kHeadDim[] = "stt.medasr.encoder.head_dim";
inline constexpr char kIntermediate[] = "stt.medasr.encoder.intermediate";
inline constexpr char kHiddenAct[] = "stt.medasr.encoder.hidden_act";
inline constexpr char kConvKernel[] = "stt.medasr.encoder.conv_kernel";
inline constexpr char kConvResidualW0[] = "stt.medasr.encoder.conv_residual_w0";
inline constexpr char kConvResidualW1[] = "stt.medasr.encoder.conv_residual_w1";
inline constexpr char kFfResidualW0[] = "stt.medasr.encoder.ff_residual_w0";
inline constexpr char kFfResidualW1[] = "stt.medasr.encoder.ff_residual_w1";
inline constexpr char kLayerNormEps[] = "stt.medasr.encoder.layer_norm_eps";
inline constexpr char kMaxPosEmb[] = "stt.medasr.encoder.max_pos_emb";
inline constexpr char kBatchNormMomentum[] = "stt.medasr.encoder.batch_norm_momentum";
inline constexpr char kRopeTheta[] = "stt.medasr.encoder.rope_theta";
inline constexpr char kRopeType[] = "stt.medasr.encoder.rope_type";
inline constexpr char kNumMelBins[] = "stt.medasr.encoder.num_mel_bins";
inline constexpr char kSubKernel[] = "stt.medasr.encoder.sub_kernel";
inline constexpr char kSubStride[] = "stt.medasr.encoder.sub_stride";
inline constexpr char kSubChannels[] = "stt.medasr.encoder.sub_channels";
inline constexpr char kSubNLayers[] = "stt.medasr.encoder.sub_n_layers";
inline constexpr char kVocabSize[] = "stt.medasr.ctc.vocab_size";
inline constexpr char kBlankId[] = "stt.medasr.ctc.blank_id";
// The front end keys have no family part in their prefix, unlike the encoder and CTC keys above.
inline constexpr char kFrontendLogClampMin[] = "stt.frontend.log_clamp_min";
inline constexpr char kFrontendMelLowerHz[] = "stt.frontend.mel_lower_hz";
inline constexpr char kFrontendMelUpperHz[] = "stt.frontend.mel_upper_hz";
}  // namespace key

namespace width {
// The values index the Widths vector, so they must stay consecutive from 0 with kCount last, as it
// gives the vector's length. Order among the others is free, since both users go by name.
enum : int8_t { kLayers, kHidden, kInter, kMels, kMelBins, kBins, kWin, kSubKernel, kSubChannels, kKernel, kVocab,
                kCount };
}  // namespace width

const NameTable<Tensors>& weight_table();
Widths table_widths(const Hparams& hp);

}  // namespace vocrin::medasr
