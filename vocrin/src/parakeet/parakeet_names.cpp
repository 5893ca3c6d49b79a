/*
 * Describes the model's tensors as table rows and supplies the numbers behind their shapes.
 * weight_table picks rows by head kind, prompt and speaker-kernel settings, and writes shapes with
 * width ids, not sizes. table_widths turns the same hyperparameters into one number per id. The
 * two must stay in step: an id named in a row but not assigned there keeps the 0 that the vector
 * starts with.
 */
#include "parakeet/parakeet_names.h"

#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;

// Both sets use the same suffixes and differ only in the member pointers, so the layer prefix
// given by the caller is what separates their tensor names.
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
  const Dim d{kModel}, one = fixed_dim(1);
  NameTable<W> t;
  conformer::add_encoder_rows(t, "", hp.use_bias, hp.conv_norm_type == ConvNormType::batch_norm);
  // Any head that is not CTC gets the predictor and joint rows, so the TDT and RNN-T heads share
  // one layout.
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
    // The background rows bind to the same spk_kernels entries as the rows above, filling their
    // bg_ members.
    if (hp.add_bg_spk_kernel)
      t.layers("enc.bg_spk_kernel.%d.", &W::spk_kernels, StackWidths{kBgSpk, kModel, kFfn}, kernel_rows(true));
  }
  return t;
}

Widths table_widths(const ParakeetHParams& hp) {
  using namespace width;
  Widths w(kCount, 0);
  conformer::set_encoder_widths(w, hp, hp.att_context_style == AttContextStyle::chunked_limited);
  w[kPredLayers] = hp.pred_layers;
  w[kPredH] = hp.pred_hidden;
  // The cast comes before the multiplication so that the product is formed in 64 bits.
  w[kPred4H] = 4 * int64_t(hp.pred_hidden);
  w[kPredV] = hp.pred_vocab;
  w[kJointH] = hp.joint_hidden;
  // A vocabulary of 1025 with 5 extra outputs gives a joint output of 1030.
  w[kJointOut] = int64_t(hp.pred_vocab) + hp.joint_extra_outputs;
  w[kClasses] = hp.n_classes;
  // The input holds an encoder frame plus a one-hot prompt: 1024 and 128 prompts give 1152.
  w[kPromptIn] = int64_t(hp.d_model) + hp.num_prompts;
  w[kPromptH] = hp.prompt_hidden;
  // Only layer-0 kernels are accepted at load: one kernel (and its background kernel).
  w[kSpk] = hp.spk_kernels_enabled ? 1 : 0;
  // Stays 0 without speaker kernels even if the background flag is set, matching the nested test
  // in weight_table.
  w[kBgSpk] = hp.spk_kernels_enabled && hp.add_bg_spk_kernel ? 1 : 0;
  return w;
}

}  // namespace vocrin::parakeet
