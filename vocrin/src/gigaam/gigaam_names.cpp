/*
 * Describes the model's weights as data: which member of Tensors each GGUF tensor name fills, its
 * kind, and its shape in symbolic widths. One table is built per head, from shared front end and
 * encoder rows followed by the rows of that head. table_widths turns a file's hyperparameters into
 * the numbers behind the symbols. The loader uses the two together, first to check the file and
 * then to bind its tensors, so a row edited here changes both steps.
 */
#include "gigaam/gigaam_names.h"

#include "gigaam/gigaam.h"

namespace vocrin::gigaam {
namespace {

constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;

// Names here are relative to the block prefix that make_table supplies. Shapes are in ggml order,
// fastest dimension first.
std::vector<TensorRow<BlockTensors>> block_rows() {
  using L = BlockTensors;
  using namespace width;
  const Dim d{kModel}, f{kFfn}, one = fixed_dim(1);
  std::vector<TensorRow<L>> rows;
  auto norm = [&](const char* name, ggml_tensor* L::*w, ggml_tensor* L::*b) {
    rows.push_back({w, std::string(name) + ".weight", V, {d}});
    rows.push_back({b, std::string(name) + ".bias", V, {d}});
  };
  // A matrix lists its input width first, since ggml multiplies along the first dimension; the
  // bias has one value per output.
  auto proj = [&](const char* name, ggml_tensor* L::*w, ggml_tensor* L::*b, Dim in, Dim out) {
    rows.push_back({w, std::string(name) + ".weight", M, {in, out}});
    rows.push_back({b, std::string(name) + ".bias", V, {out}});
  };
  norm("norm_ff1", &L::norm_ff1_w, &L::norm_ff1_b);
  proj("ff1.linear1", &L::ff1_l1_w, &L::ff1_l1_b, d, f);
  proj("ff1.linear2", &L::ff1_l2_w, &L::ff1_l2_b, f, d);
  norm("norm_conv", &L::norm_conv_w, &L::norm_conv_b);
  // The first pointwise convolution doubles the channels, 768 to 1536 for instance, while the
  // depthwise one after it takes the plain width again. The halving in between has no weights and
  // so no row.
  rows.push_back({&L::pw1_w, "conv.pointwise1.weight", C, {one, d, Dim{kModel, 2}}});
  rows.push_back({&L::pw1_b, "conv.pointwise1.bias", V, {Dim{kModel, 2}}});
  // The middle dimension is 1 because a depthwise kernel sees a single input channel.
  rows.push_back({&L::dw_w, "conv.depthwise.weight", C, {Dim{kKernel}, one, d}});
  rows.push_back({&L::dw_b, "conv.depthwise.bias", V, {d}});
  norm("conv.ln", &L::conv_ln_w, &L::conv_ln_b);
  rows.push_back({&L::pw2_w, "conv.pointwise2.weight", C, {one, d, d}});
  rows.push_back({&L::pw2_b, "conv.pointwise2.bias", V, {d}});
  norm("norm_attn", &L::norm_attn_w, &L::norm_attn_b);
  proj("attn.linear_q", &L::q_w, &L::q_b, d, d);
  proj("attn.linear_k", &L::k_w, &L::k_b, d, d);
  proj("attn.linear_v", &L::v_w, &L::v_b, d, d);
  proj("attn.linear_out", &L::out_w, &L::out_b, d, d);
  norm("norm_ff2", &L::norm_ff2_w, &L::norm_ff2_b);
  proj("ff2.linear1", &L::ff2_l1_w, &L::ff2_l1_b, d, f);
  proj("ff2.linear2", &L::ff2_l2_w, &L::ff2_l2_b, f, d);
  norm("norm_out", &L::norm_out_w, &L::norm_out_b);
  return rows;
}

// The rows up to the encoder blocks are common to both heads. The CTC branch returns early, so its
// table never names a predictor or joint tensor.
NameTable<Tensors> make_table(HeadKind head) {
  using T = Tensors;
  using namespace width;
  const Dim d{kModel};
  NameTable<T> t;
  t.tensors({
      {&T::mel_filterbank, "frontend.mel_filterbank", V, {Dim{kBins}, Dim{kMels}}},
      {&T::window, "frontend.window", V, {Dim{kWin}}},
      {&T::conv0_w, "enc.pre_encode.conv.0.weight", C, {Dim{kSubsKernel}, Dim{kFeatIn}, d}},
      {&T::conv0_b, "enc.pre_encode.conv.0.bias", V, {d}},
      {&T::conv2_w, "enc.pre_encode.conv.2.weight", C, {Dim{kSubsKernel}, d, d}},
      {&T::conv2_b, "enc.pre_encode.conv.2.bias", V, {d}},
  });
  t.layers(vocrin::tensor::kEncBlock, &T::blocks, StackWidths{kLayers, kModel, kFfn}, block_rows());
  if (head == HeadKind::ctc) {
    t.tensors({
        {&T::ctc_w, "head.ctc.weight", C, {fixed_dim(1), d, Dim{kCtcClasses}}},
        {&T::ctc_b, "head.ctc.bias", V, {Dim{kCtcClasses}}},
    });
    return t;
  }
  const Dim H{kPredHidden}, J{kJoint}, K{kJointClasses};
  t.tensors({{&T::embed, "pred.embed.weight", M, {H, Dim{kPredVocab}}}});
  // The four LSTM gates are stacked in one matrix, hence four times the hidden width on the output
  // side: 320 hidden units give 1280.
  t.layers("pred.lstm.%d.", &T::lstm, StackWidths{kPredLayers, kPredHidden, kPredHidden},
           std::vector<TensorRow<LstmTensors>>{
               {&LstmTensors::wx, "Wx", M, {H, Dim{kPredHidden, 4}}},
               {&LstmTensors::wh, "Wh", M, {H, Dim{kPredHidden, 4}}},
               {&LstmTensors::bias, "bias", V, {Dim{kPredHidden, 4}}},
           });
  t.tensors({
      {&T::joint_enc_w, "joint.enc.weight", M, {d, J}},
      {&T::joint_enc_b, "joint.enc.bias", V, {J}},
      {&T::joint_pred_w, "joint.pred.weight", M, {H, J}},
      {&T::joint_pred_b, "joint.pred.bias", V, {J}},
      {&T::joint_out_w, "joint.out.weight", M, {J, K}},
      {&T::joint_out_b, "joint.out.bias", V, {K}},
  });
  return t;
}

}  // namespace

// Both tables are built on the first call, which C++ makes thread-safe for local statics, and the
// reference stays valid until the program exits.
const NameTable<Tensors>& weight_table(HeadKind head) {
  static const NameTable<Tensors> rnnt = make_table(HeadKind::rnnt), ctc = make_table(HeadKind::ctc);
  return head == HeadKind::ctc ? ctc : rnnt;
}

Widths table_widths(const Hparams& hp) {
  using namespace width;
  // Indexed by the width enum and zero at the start, so an enum entry added without a line here
  // would silently give a dimension of 0.
  Widths w(kCount, 0);
  w[kLayers] = hp.n_layers;
  w[kModel] = hp.d_model;
  w[kFfn] = hp.d_ff;
  w[kMels] = hp.num_mels;
  w[kBins] = hp.n_fft / 2 + 1;
  w[kWin] = hp.win_length;
  w[kFeatIn] = hp.feat_in;
  w[kSubsKernel] = hp.subs_kernel_size;
  w[kKernel] = hp.conv_kernel;
  w[kCtcClasses] = hp.head_num_classes;
  w[kPredHidden] = hp.pred_hidden;
  w[kPredLayers] = hp.pred_n_layers;
  w[kPredVocab] = hp.pred_vocab;
  w[kJoint] = hp.joint_hidden;
  w[kJointClasses] = hp.joint_num_classes;
  return w;
}

}  // namespace vocrin::gigaam
