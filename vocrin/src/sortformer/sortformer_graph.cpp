// The diarizer's head: the post-norm transformer, the sigmoid speaker head and the relative
// position table of the conformer attention.
#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "ggml_ext/attention.h"
#include "ggml_ext/linear.h"
#include "sortformer/sortformer.h"

namespace vocrin::sortformer {

void fill_rel_pos_table(std::vector<float>* table, std::vector<float>* inv_freq, int D, int L) {
  const int half = D / 2;
  inv_freq->assign(size_t(std::max(half, 0)), 0.0f);
  for (int i = 0; i < half; ++i) (*inv_freq)[size_t(i)] = std::exp(float(2 * i) * (-9.2103405f / float(D)));
  const int rows = L > 0 ? 2 * L - 1 : 0;
  table->assign(size_t(std::max(D, 0)) * size_t(rows), 0.0f);
  for (int j = 0; j < rows; ++j) {
    const float p = float((L - 1) - j);
    float* row = table->data() + size_t(j) * size_t(D);
    for (int i = 0; i < half; ++i) {
      row[2 * i] = std::sin(p * (*inv_freq)[size_t(i)]);
      row[2 * i + 1] = std::cos(p * (*inv_freq)[size_t(i)]);
    }
  }
}

ggml_tensor* transformer_block(ggml_context* ctx, const TransformerBlock& b, ggml_tensor* x, int G, int H, int64_t T) {
  using vocrin::graph::chosen_linear;
  const int dh = G / H;
  // q, k and v from one packed node where the kernel takes them: a product three times as wide
  // gives the threads more work items than three narrow ones.
  ggml_tensor* const ws[3] = {b.q_w, b.k_w, b.v_w};
  ggml_tensor* const bs[3] = {b.q_b, b.k_b, b.v_b};
  ggml_tensor* qkv = vocrin::graph::packed_product_pays() ? vocrin::ggml_ext::linear3(ctx, x, ws, bs) : nullptr;
  ggml_tensor *q, *k, *v;
  if (qkv != nullptr) {
    const size_t es = ggml_element_size(qkv);
    q = ggml_view_2d(ctx, qkv, G, T, qkv->nb[1], 0);
    k = ggml_view_2d(ctx, qkv, G, T, qkv->nb[1], es * size_t(G));
    v = ggml_view_2d(ctx, qkv, G, T, qkv->nb[1], 2 * es * size_t(G));
  } else {
    q = chosen_linear(ctx, x, b.q_w, b.q_b);
    k = chosen_linear(ctx, x, b.k_w, b.k_b);
    v = chosen_linear(ctx, x, b.v_w, b.v_b);
  }
  auto split = [&](ggml_tensor* t) {
    return ggml_permute(ctx, ggml_view_3d(ctx, t, dh, H, T, t->nb[0] * size_t(dh), t->nb[1], 0), 0, 2, 1, 3);
  };
  // Our kernel where it takes the heads (it pads them inside), else the stock product and soft-max;
  // the heads are never padded.
  vocrin::graph::AttentionOptions opt = vocrin::graph::fused_attention(H, 1.0f / std::sqrt(float(dh)));
  q = split(q), k = split(k), v = split(v);
  opt.flash = vocrin::ggml_ext::attention_supported(q, k, v, nullptr);
  opt.head_pad = dh;
  ggml_tensor* c = vocrin::graph::attend(ctx, q, k, v, nullptr, opt);  // [G, T]
  ggml_tensor* o = chosen_linear(ctx, c, b.out_w, b.out_b);
  ggml_tensor* y = vocrin::graph::layer_norm(ctx, vocrin::graph::add_residual(ctx, x, o), b.norm_1_w, b.norm_1_b, 1e-5f);
  ggml_tensor* f = chosen_linear(ctx, ggml_relu(ctx, chosen_linear(ctx, y, b.ff_in_w, b.ff_in_b)), b.ff_out_w, b.ff_out_b);
  return vocrin::graph::layer_norm(ctx, vocrin::graph::add_residual(ctx, y, f), b.norm_2_w, b.norm_2_b, 1e-5f);
}

ggml_tensor* head(ggml_context* ctx, const HeadWeights& h, const std::vector<TransformerBlock>& blocks,
                  ggml_tensor* enc, const Hparams& hp, ggml_tensor** proj_out, ggml_tensor** tf_out) {
  const int64_t T = enc->ne[1];
  ggml_tensor* x = vocrin::graph::chosen_linear(ctx, ggml_reshape_2d(ctx, enc, enc->ne[0], T), h.encoder_proj_w,
                                                h.encoder_proj_b);
  ggml_set_name(x, "enc.encoder_proj.out");
  if (proj_out != nullptr) *proj_out = x;
  for (const TransformerBlock& b : blocks) x = transformer_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, T);
  ggml_set_name(x, "enc.transformer.out");
  if (tf_out != nullptr) *tf_out = x;
  x = ggml_relu(ctx, vocrin::graph::chosen_linear(ctx, ggml_relu(ctx, x), h.fc1_w, h.fc1_b));
  x = ggml_sigmoid(ctx, vocrin::graph::chosen_linear(ctx, x, h.single_spk_head_w, h.single_spk_head_b));
  ggml_set_name(x, "diar.preds");
  return x;
}

}  // namespace vocrin::sortformer
