/*
 * Gathers the GGUF key strings, the width indices and two lookups that the rest of the family
 * shares. The key namespace pulls in vocrin::key, so common keys and these are reached through one
 * qualifier. table_widths() derives its result from an HParams, so the hyperparameters have to be
 * filled in before it is called.
 */
#pragma once
// Granite 5 CTC's names, each said once: the GGUF keys and the weight table.
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::granite5_ctc {

struct HParams;
struct Weights;

namespace key {
using namespace vocrin::key;
inline constexpr char kNLayers[] = "stt.granite5_ctc.encoder.n_layers";
inline constexpr char kHidden[] = "stt.granite5_ctc.encoder.hidden";
inline constexpr char kNHeads[] = "stt.granite5_ctc.encoder.n_heads";
inline constexpr char kHeadDim[] = "stt.granite5_ctc.encoder.head_dim";
inline constexpr char kIntermediate[] = "stt.granite5_ctc.encoder.intermediate";
inline constexpr char kInputDim[] = "stt.granite5_ctc.encoder.input_dim";
inline constexpr char kOutputDim[] = "stt.granite5_ctc.encoder.output_dim";
inline constexpr char kConvKernelSize[] = "stt.granite5_ctc.encoder.conv_kernel_size";
inline constexpr char kConvExpansion[] = "stt.granite5_ctc.encoder.conv_expansion";
inline constexpr char kContextSize[] = "stt.granite5_ctc.encoder.context_size";
inline constexpr char kMaxPosEmb[] = "stt.granite5_ctc.encoder.max_pos_emb";
inline constexpr char kSelfCondLayer[] = "stt.granite5_ctc.encoder.self_cond_layer";
inline constexpr char kSubsampleLayers[] = "stt.granite5_ctc.encoder.subsample_layers";
inline constexpr char kBlankId[] = "stt.granite5_ctc.blank_id";
// These four sit under stt.frontend, without the family's prefix that the encoder keys carry.
inline constexpr char kFrontendDeltaWinLength[] = "stt.frontend.delta_win_length";
inline constexpr char kFrontendStackFactor[] = "stt.frontend.stack_factor";
inline constexpr char kFrontendLogmelFloorDb[] = "stt.frontend.logmel_floor_db";
inline constexpr char kFrontendDeltas[] = "stt.frontend.deltas";
}  // namespace key

namespace width {
// Values count up from 0 in this order, so kCount, being last, equals the number of widths before
// it, 15 here. A new width goes before kCount; inserting one in the middle shifts every later
// index.
enum : int8_t { kLayers, kHidden, kInter, kInput, kOutput, kAttn, kAttn2, kHeadDim, kRelRows, kConv, kConv2, kKernel,
                kBins, kMels, kWin, kCount };
}  // namespace width

const NameTable<Weights>& weight_table();
Widths table_widths(const HParams& hp);

}  // namespace vocrin::granite5_ctc
