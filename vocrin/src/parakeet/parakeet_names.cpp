#include "parakeet/parakeet_names.h"

#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;

std::vector<TensorRow<ParakeetBlockWeights>> block_rows(const ParakeetHParams& hp) {
  using L = ParakeetBlockWeights;
  using namespace width;
  const Dim d{kModel}, f{kFfn}, one = fixed_dim(1);
  std::vector<TensorRow<L>> t;
  auto vec = [&](ggml_tensor* L::*field, const char* name, Dim n) { t.push_back({field, name, V, {n}}); };
  auto mat = [&](ggml_tensor* L::*field, const char* name, Dim in, Dim out) { t.push_back({field, name, M, {in, out}}); };
  vec(&L::norm_ff1_w, "norm_ff1.weight", d);
  vec(&L::norm_ff1_b, "norm_ff1.bias", d);
  mat(&L::ff1_l1_w, "ff1.linear1.weight", d, f);
  mat(&L::ff1_l2_w, "ff1.linear2.weight", f, d);
  vec(&L::norm_attn_w, "norm_attn.weight", d);
  vec(&L::norm_attn_b, "norm_attn.bias", d);
  mat(&L::q_w, "attn.linear_q.weight", d, d);
  mat(&L::k_w, "attn.linear_k.weight", d, d);
  mat(&L::v_w, "attn.linear_v.weight", d, d);
  mat(&L::out_w, "attn.linear_out.weight", d, d);
  mat(&L::pos_w, "attn.linear_pos.weight", d, d);
  t.push_back({&L::pos_bias_u, "attn.pos_bias_u", V, {Dim{kHeadDim}, Dim{kHeads}}});
  t.push_back({&L::pos_bias_v, "attn.pos_bias_v", V, {Dim{kHeadDim}, Dim{kHeads}}});
  vec(&L::norm_conv_w, "norm_conv.weight", d);
  vec(&L::norm_conv_b, "norm_conv.bias", d);
  t.push_back({&L::pw1_w, "conv.pointwise1.weight", C, {one, d, Dim{kModel2}}});
  t.push_back({&L::dw_w, "conv.depthwise.weight", C, {Dim{kKernel}, one, d}});
  t.push_back({&L::pw2_w, "conv.pointwise2.weight", C, {one, d, d}});
  vec(&L::bn_w, "conv.bn.weight", d);
  vec(&L::bn_b, "conv.bn.bias", d);
  if (hp.conv_norm_type == ConvNormType::batch_norm) {
    vec(&L::bn_mean, "conv.bn.running_mean", d);
    vec(&L::bn_var, "conv.bn.running_var", d);
  }
  vec(&L::norm_ff2_w, "norm_ff2.weight", d);
  vec(&L::norm_ff2_b, "norm_ff2.bias", d);
  mat(&L::ff2_l1_w, "ff2.linear1.weight", d, f);
  mat(&L::ff2_l2_w, "ff2.linear2.weight", f, d);
  vec(&L::norm_out_w, "norm_out.weight", d);
  vec(&L::norm_out_b, "norm_out.bias", d);
  if (hp.use_bias) {
    vec(&L::ff1_l1_b, "ff1.linear1.bias", f);
    vec(&L::ff1_l2_b, "ff1.linear2.bias", d);
    vec(&L::q_b, "attn.linear_q.bias", d);
    vec(&L::k_b, "attn.linear_k.bias", d);
    vec(&L::v_b, "attn.linear_v.bias", d);
    vec(&L::out_b, "attn.linear_out.bias", d);
    vec(&L::pw1_b, "conv.pointwise1.bias", Dim{kModel2});
    vec(&L::dw_b, "conv.depthwise.bias", d);
    vec(&L::pw2_b, "conv.pointwise2.bias", d);
    vec(&L::ff2_l1_b, "ff2.linear1.bias", f);
    vec(&L::ff2_l2_b, "ff2.linear2.bias", d);
  }
  return t;
}

std::vector<TensorRow<SpeakerKernel>> kernel_rows(bool background) {
  using K = SpeakerKernel;
  const Dim d{width::kModel};
  if (background)
    return {{&K::bg_w0, "0.weight", M, {d, d}},
            {&K::bg_b0, "0.bias", V, {d}},
            {&K::bg_w3, "3.weight", M, {d, d}},
            {&K::bg_b3, "3.bias", V, {d}}};
  return {{&K::w0, "0.weight", M, {d, d}}, {&K::b0, "0.bias", V, {d}}, {&K::w3, "3.weight", M, {d, d}},
          {&K::b3, "3.bias", V, {d}}};
}

}  // namespace

NameTable<ParakeetWeights> weight_table(const ParakeetHParams& hp) {
  using W = ParakeetWeights;
  using namespace width;
  const Dim d{kModel}, ch{kChannels}, one = fixed_dim(1), three = fixed_dim(3);
  NameTable<W> t;
  t.tensors({
      {&W::conv0_w, "enc.pre_encode.conv.0.weight", C, {three, three, one, ch}},
      {&W::conv2_w, "enc.pre_encode.conv.2.weight", C, {three, three, one, ch}},
      {&W::conv3_w, "enc.pre_encode.conv.3.weight", C, {one, one, ch, ch}},
      {&W::conv5_w, "enc.pre_encode.conv.5.weight", C, {three, three, one, ch}},
      {&W::conv6_w, "enc.pre_encode.conv.6.weight", C, {one, one, ch, ch}},
      {&W::conv0_b, "enc.pre_encode.conv.0.bias", V, {ch}},
      {&W::conv2_b, "enc.pre_encode.conv.2.bias", V, {ch}},
      {&W::conv3_b, "enc.pre_encode.conv.3.bias", V, {ch}},
      {&W::conv5_b, "enc.pre_encode.conv.5.bias", V, {ch}},
      {&W::conv6_b, "enc.pre_encode.conv.6.bias", V, {ch}},
      {&W::pre_out_w, "enc.pre_encode.out.weight", M, {Dim{kPreOut}, d}},
      {&W::pre_out_b, "enc.pre_encode.out.bias", V, {d}},
  });
  t.layers(tensor::kEncBlock, &W::blocks, StackWidths{kLayers, kModel, kFfn}, block_rows(hp));
  if (hp.head_kind == ParakeetHeadKind::ctc) {
    t.tensors({{&W::ctc_w, tensor::kCtcWeight, M, {one, d, Dim{kClasses}}},
               {&W::ctc_b, tensor::kCtcBias, V, {Dim{kClasses}}}});
  } else {
    using P = PredictorLayerWeights;
    const Dim H{kPredH}, H4{kPred4H}, Jd{kJointH};
    t.tensors({{&W::pred_embed, tensor::kPredEmbed, M, {H, Dim{kPredV}}}});
    t.layers(tensor::kPredLayer, &W::pred_layers, StackWidths{kPredLayers, kPredH, kPred4H},
             std::vector<TensorRow<P>>{{&P::wx, "Wx", M, {H, H4}}, {&P::wh, "Wh", M, {H, H4}},
                                       {&P::bias, "bias", V, {H4}}});
    t.tensors({{&W::joint_enc_w, tensor::kJointEncWeight, M, {d, Jd}},
               {&W::joint_enc_b, tensor::kJointEncBias, V, {Jd}},
               {&W::joint_pred_w, tensor::kJointPredWeight, M, {H, Jd}},
               {&W::joint_pred_b, tensor::kJointPredBias, V, {Jd}},
               {&W::joint_out_w, tensor::kJointOutWeight, M, {Jd, Dim{kJointOut}}},
               {&W::joint_out_b, tensor::kJointOutBias, V, {Dim{kJointOut}}}});
  }
  if (hp.prompt_enabled)
    t.tensors({{&W::prompt_w0, "prompt.mlp.0.weight", M, {Dim{kPromptIn}, Dim{kPromptH}}},
               {&W::prompt_b0, "prompt.mlp.0.bias", V, {Dim{kPromptH}}},
               {&W::prompt_w2, "prompt.mlp.2.weight", M, {Dim{kPromptH}, d}},
               {&W::prompt_b2, "prompt.mlp.2.bias", V, {d}}});
  if (hp.spk_kernels_enabled) {
    t.layers("enc.spk_kernel.%d.", &W::spk_kernels, StackWidths{kSpk, kModel, kFfn}, kernel_rows(false));
    if (hp.add_bg_spk_kernel)
      t.layers("enc.bg_spk_kernel.%d.", &W::spk_kernels, StackWidths{kBgSpk, kModel, kFfn}, kernel_rows(true));
  }
  return t;
}

Widths table_widths(const ParakeetHParams& hp) {
  using namespace width;
  Widths w(kCount, 0);
  const int F = frequency_bins_after_subsampling(hp.num_mels, hp.att_context_style);
  w[kLayers] = hp.n_layers;
  w[kModel] = hp.d_model;
  w[kFfn] = hp.d_ff;
  w[kChannels] = hp.subsampling_channels;
  w[kPreOut] = int64_t(hp.subsampling_channels) * F;
  w[kHeads] = hp.n_heads;
  w[kHeadDim] = hp.n_heads > 0 ? hp.d_model / hp.n_heads : 0;
  w[kKernel] = hp.conv_kernel;
  w[kModel2] = 2 * int64_t(hp.d_model);
  w[kPredLayers] = hp.pred_layers;
  w[kPredH] = hp.pred_hidden;
  w[kPred4H] = 4 * int64_t(hp.pred_hidden);
  w[kPredV] = hp.pred_vocab;
  w[kJointH] = hp.joint_hidden;
  w[kJointOut] = int64_t(hp.pred_vocab) + hp.joint_extra_outputs;
  w[kClasses] = hp.n_classes;
  w[kPromptIn] = int64_t(hp.d_model) + hp.num_prompts;
  w[kPromptH] = hp.prompt_hidden;
  // Only layer-0 kernels are accepted at load: one kernel (and its background kernel).
  w[kSpk] = hp.spk_kernels_enabled ? 1 : 0;
  w[kBgSpk] = hp.spk_kernels_enabled && hp.add_bg_spk_kernel ? 1 : 0;
  return w;
}

}  // namespace vocrin::parakeet
