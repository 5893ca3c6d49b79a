/*
 * Describes the model's tensors once and serves both the check of the file and the binding of the
 * weights. The table pairs each GGUF name with a member of Weights, a kind and symbolic
 * dimensions; table_widths turns one Hparams into the numbers behind those symbols. load_steps
 * binds with the two together, while check_against_file uses model_tensors to compare the file
 * before anything is loaded. A tensor added to the table is therefore both checked and bound
 * without further code.
 */
#include "granite_speech_nar/granite_nar_names.h"

#include "granite_speech_nar/granite_nar.h"

namespace vocrin::granite_nar {
namespace {

constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;

// Collects the rows of one block type. mat takes the input width first, as ggml keeps the row
// length in ne[0], so a weight from 1024 to 4096 is listed as {1024, 4096}.
template <class L>
struct Rows {
  std::vector<TensorRow<L>> rows;
  void vec(ggml_tensor* L::*f, const char* name, Dim d) { rows.push_back({f, name, V, {d}}); }
  void mat(ggml_tensor* L::*f, const char* name, Dim in, Dim out) { rows.push_back({f, name, M, {in, out}}); }
};

// The rows come from the shared conformer code. The dimensions are passed by position and share
// one type, so swapping two compiles and shows up only as a shape mismatch at load.
std::vector<TensorRow<EncoderBlock>> encoder_rows() {
  using namespace width;
  return vocrin::granite_conformer::block_rows({Dim{kH}, Dim{kFfn}, Dim{kAttn}, Dim{kAttn2}, Dim{kHeadDim},
                                                Dim{kRelRows}, Dim{kConv}, Dim{kConv2}, Dim{kKernel}},
                                               '_');
}

// Keys and values have width kD like the queries, because layer_projector has already mapped the
// joined encoder outputs to kD.
std::vector<TensorRow<ProjectorBlock>> projector_rows() {
  using L = ProjectorBlock;
  using namespace width;
  const Dim d{kD}, m{kMlp};
  Rows<L> r;
  r.vec(&L::norm_attn_w, "norm_attn.weight", d);
  r.vec(&L::norm_attn_b, "norm_attn.bias", d);
  r.mat(&L::q_w, "cross_attn_q.weight", d, d);
  r.mat(&L::k_w, "cross_attn_k.weight", d, d);
  r.mat(&L::v_w, "cross_attn_v.weight", d, d);
  r.mat(&L::o_w, "cross_attn_o.weight", d, d);
  r.vec(&L::q_b, "cross_attn_q.bias", d);
  r.vec(&L::k_b, "cross_attn_k.bias", d);
  r.vec(&L::v_b, "cross_attn_v.bias", d);
  r.vec(&L::o_b, "cross_attn_o.bias", d);
  r.vec(&L::norm_ffn_w, "norm_ffn.weight", d);
  r.vec(&L::norm_ffn_b, "norm_ffn.bias", d);
  r.mat(&L::fc1_w, "ffn_fc1.weight", d, m);
  r.vec(&L::fc1_b, "ffn_fc1.bias", m);
  r.mat(&L::fc2_w, "ffn_fc2.weight", m, d);
  r.vec(&L::fc2_b, "ffn_fc2.bias", d);
  return r.rows;
}

// Queries span all heads and keys and values only the key/value heads: 32 and 8 heads of 64 give
// 2048 against 512. The output matrix maps the query width back to kT.
std::vector<TensorRow<DecoderBlock>> decoder_rows() {
  using L = DecoderBlock;
  using namespace width;
  const Dim t{kT}, g{kG};
  Rows<L> r;
  r.vec(&L::norm_attn_w, "norm_attn.weight", t);
  r.vec(&L::norm_ffn_w, "norm_ffn.weight", t);
  r.mat(&L::q_w, "attn.q.weight", t, Dim{kAq});
  r.mat(&L::k_w, "attn.k.weight", t, Dim{kAk});
  r.mat(&L::v_w, "attn.v.weight", t, Dim{kAk});
  r.mat(&L::o_w, "attn.o.weight", Dim{kAq}, t);
  r.mat(&L::gate_w, "ffn.gate.weight", t, g);
  r.mat(&L::up_w, "ffn.up.weight", t, g);
  r.mat(&L::down_w, "ffn.down.weight", g, t);
  return r.rows;
}

// A trailing true marks a tensor that a file may omit, which leaves its pointer null. The BPE head
// is optional here because one table serves models with and without it; model_tensors settles
// which applies.
NameTable<Weights> make_table() {
  using T = Weights;
  using namespace width;
  const Dim h{kH}, d{kD};
  NameTable<T> t;
  t.tensors({
      {&T::input_linear_w, "enc.input_linear.weight", M, {Dim{kInput}, h}},
      {&T::input_linear_b, "enc.input_linear.bias", V, {h}},
      {&T::ctc_proj_w, "enc.ctc_proj.weight", M, {h, Dim{kOut}}},
      {&T::ctc_proj_b, "enc.ctc_proj.bias", V, {Dim{kOut}}},
      {&T::ctc_bypass_w, "enc.ctc_bypass.weight", M, {Dim{kOut}, h}},
      {&T::ctc_bypass_b, "enc.ctc_bypass.bias", V, {h}},
      {&T::ctc_bpe_w, "enc.ctc_bpe.weight", M, {h, Dim{kBpe}}, true},
      {&T::ctc_bpe_b, "enc.ctc_bpe.bias", V, {Dim{kBpe}}, true},
  });
  t.layers(vocrin::tensor::kEncBlock, &T::enc_blocks, StackWidths{kEncLayers, kH, kFfn}, encoder_rows());
  t.tensors({
      {&T::layer_projector_w, "prj.layer_projector.weight", M, {Dim{kEpL}, d}},
      {&T::layer_projector_b, "prj.layer_projector.bias", V, {d}},
      {&T::out_norm_w, "prj.out_norm.weight", V, {d}},
      {&T::out_norm_b, "prj.out_norm.bias", V, {d}},
      {&T::out_linear_w, "prj.out_linear.weight", M, {d, Dim{kDl}}},
      {&T::out_linear_b, "prj.out_linear.bias", V, {Dim{kDl}}},
      {&T::query, "prj.query", M, {d, Dim{kQ}, fixed_dim(1)}},
      {&T::window_positions, "prj.window_positions", M, {d, Dim{kS}, fixed_dim(1)}},
  });
  // One norm for each encoder layer the projector reads, so the count is kPrjNorms and not the
  // number of encoder blocks.
  t.layers("prj.layer_norms.%d.", &T::prj_layer_norms, StackWidths{kPrjNorms, kEp, kEp},
           std::vector<TensorRow<ProjectorNorm>>{{&ProjectorNorm::w, "weight", V, {Dim{kEp}}},
                                                 {&ProjectorNorm::b, "bias", V, {Dim{kEp}}}});
  t.layers("prj.blocks.%d.", &T::prj_blocks, StackWidths{kPrjLayers, kD, kMlp}, projector_rows());
  t.tensors({{&T::token_embd, "dec.token_embd.weight", M, {Dim{kT}, Dim{kVocab}}}});
  t.layers(vocrin::tensor::kDecBlock, &T::dec_blocks, StackWidths{kDecLayers, kT, kG}, decoder_rows());
  t.tensors({
      {&T::dec_output_norm, "dec.output_norm.weight", V, {Dim{kT}}},
      {&T::mel_filterbank, "frontend.mel_filterbank", V, {Dim{kBins}, Dim{kMels}}, true},
      {&T::window, "frontend.window", V, {Dim{kWin}}, true},
  });
  return t;
}

}  // namespace

// The table holds no sizes, so the same one fits any Hparams.
const NameTable<Weights>& weight_table() { return table_once<make_table>(); }

// Entries start at 0, so a width without an assignment here stays 0. Products are widened to 64
// bits before multiplying, since two int factors could overflow.
Widths table_widths(const Hparams& hp) {
  using namespace width;
  Widths w(kCount, 0);
  const int64_t H = hp.enc_hidden, A = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t X = H * hp.conv_expansion;
  w[kEncLayers] = hp.enc_n_layers;
  w[kH] = H;
  w[kInput] = hp.enc_input_dim;
  w[kOut] = hp.enc_output_dim;
  w[kBpe] = hp.bpe_output_dim;
  w[kFfn] = H * hp.feedforward_mult;
  w[kAttn] = A;
  w[kAttn2] = 2 * A;
  w[kHeadDim] = hp.enc_head_dim;
  // One row for each relative distance from -max_pos_emb to max_pos_emb: 512 gives 1025 rows.
  w[kRelRows] = 2 * int64_t(hp.max_pos_emb) + 1;
  w[kConv] = X;
  w[kConv2] = 2 * X;
  w[kKernel] = hp.conv_kernel_size;
  w[kPrjNorms] = hp.prj_num_encoder_layers;
  w[kEp] = hp.prj_encoder_dim;
  // The outputs of the chosen encoder layers are joined along the width: 4 layers of 1024 make
  // 4096.
  w[kEpL] = int64_t(hp.prj_encoder_dim) * hp.prj_num_encoder_layers;
  w[kPrjLayers] = hp.prj_n_layers;
  w[kD] = hp.prj_hidden;
  w[kMlp] = int64_t(hp.prj_hidden) * hp.prj_mlp_ratio;
  // Queries per window, 15 / 5 = 3. The test avoids dividing by zero when the rate is not set.
  w[kQ] = hp.downsample_rate > 0 ? hp.block_size / hp.downsample_rate : 0;
  w[kS] = hp.block_size;
  w[kDl] = hp.llm_dim;
  w[kDecLayers] = hp.dec_n_layers;
  w[kT] = hp.dec_hidden;
  w[kVocab] = hp.vocab_size;
  w[kG] = hp.dec_intermediate;
  w[kAq] = int64_t(hp.dec_n_heads) * hp.dec_head_dim;
  w[kAk] = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim;
  // A real FFT of 512 points has 512 / 2 + 1 = 257 distinct bins.
  w[kBins] = hp.n_fft / 2 + 1;
  w[kMels] = hp.num_mels;
  w[kWin] = hp.win_length;
  return w;
}

std::vector<TableTensor> model_tensors(const Hparams& hp) {
  std::vector<TableTensor> out;
  for (TableTensor& t : weight_table().list(table_widths(hp))) {
    // rfind with position 0 matches only at the start of the name, so this is a prefix test that
    // catches the head's weight and bias.
    if (t.name.rfind("enc.ctc_bpe.", 0) == 0) {
      if (hp.bpe_output_dim <= 0) continue;
      // A file that declares a head must contain it; otherwise the null pointer would later pass
      // for a model without one.
      t.optional = false;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vocrin::granite_nar
