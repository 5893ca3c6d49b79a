/*
 * Declares the vocabulary that the loader and the weight tables share. The key strings say where a
 * hyperparameter sits in the file, and the width entries are the symbolic dimensions of the tensor
 * shapes. weight_table supplies shapes in those symbols and table_widths their values, so the two
 * results are meant to be used as a pair.
 */
#pragma once
// GigaAM's names, each said once: the GGUF keys and the weight tables of its two heads.
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::gigaam {

struct Hparams;
struct Tensors;
// The fixed underlying type is what allows this enum to be declared ahead of its definition; both
// must name the same type.
enum class HeadKind : int32_t;

namespace key {
using namespace vocrin::key;
// Keys that are used as key::k... but not listed here come from vocrin::key through the using
// directive above.
inline constexpr char kHeadKind[] = "stt.gigaam.head_kind";
inline constexpr char kNLayers[] = "stt.gigaam.encoder.n_layers";
inline constexpr char kDModel[] = "stt.gigaam.encoder.d_model";
inline constexpr char kNHeads[] = "stt.gigaam.encoder.n_heads";
inline constexpr char kDFf[] = "stt.gigaam.encoder.d_ff";
inline constexpr char kConvKernel[] = "stt.gigaam.encoder.conv_kernel";
inline constexpr char kSubsamplingFactor[] = "stt.gigaam.encoder.subsampling_factor";
inline constexpr char kSubsKernelSize[] = "stt.gigaam.encoder.subs_kernel_size";
inline constexpr char kPosEmbMaxLen[] = "stt.gigaam.encoder.pos_emb_max_len";
inline constexpr char kFeatIn[] = "stt.gigaam.encoder.feat_in";
inline constexpr char kSelfAttentionModel[] = "stt.gigaam.encoder.self_attention_model";
inline constexpr char kConvNormType[] = "stt.gigaam.encoder.conv_norm_type";
inline constexpr char kPredHidden[] = "stt.gigaam.predictor.hidden";
inline constexpr char kPredNLayers[] = "stt.gigaam.predictor.n_layers";
inline constexpr char kPredVocab[] = "stt.gigaam.predictor.vocab";
inline constexpr char kJointHidden[] = "stt.gigaam.joint.hidden";
inline constexpr char kJointNumClasses[] = "stt.gigaam.joint.num_classes";
inline constexpr char kJointActivation[] = "stt.gigaam.joint.activation";
inline constexpr char kHeadFeatIn[] = "stt.gigaam.head.feat_in";
inline constexpr char kHeadNumClasses[] = "stt.gigaam.head.num_classes";
inline constexpr char kFrontendLogClampMin[] = "stt.frontend.log_clamp_min";
inline constexpr char kFrontendLogClampMax[] = "stt.frontend.log_clamp_max";
}  // namespace key

namespace width {
// These are positions in the vector made by table_widths. kCount must stay last because it is that
// vector's size.
enum : int8_t { kLayers, kModel, kFfn, kMels, kBins, kWin, kFeatIn, kSubsKernel, kKernel, kCtcClasses, kPredHidden,
                kPredLayers, kPredVocab, kJoint, kJointClasses, kCount };
}  // namespace width

// The tensors of a model with the given head.
const NameTable<Tensors>& weight_table(HeadKind head);
// Copies without checking, so call it on hyperparameters whose ranges have been verified.
Widths table_widths(const Hparams& hp);

}  // namespace vocrin::gigaam
