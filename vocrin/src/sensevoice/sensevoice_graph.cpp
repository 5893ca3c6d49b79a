// The SenseVoice encoder graph: prompt rows before the features, scaled and position-added, the
// SAN-M encoder and tp stacks with their norms, and the CTC head's log-probabilities.
#include <cmath>

#include "core/debug_dump.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "ggml_ext/log_softmax.h"
#include "sensevoice/sensevoice.h"

namespace vocrin::sensevoice {

namespace {

// A stack of layers with its taps: layer 0, the middle one and the last one.
ggml_tensor* stack(ggml_context* ctx, ggml_tensor* x, const std::vector<LayerWeights>& layers,
                   const vocrin::sanm::Config& cfg, const char* pattern, const vocrin::graph::Tap& tap) {
  const int n = int(layers.size());
  for (int i = 0; i < n; ++i) {
    x = vocrin::sanm::encoder_layer(ctx, x, layers[size_t(i)], cfg);
    // With five layers the taps fall on 0, 2 and 4, with four on 0, 1 and 3. In a stack of one all
    // three conditions meet on layer 0, which is still tapped once.
    if (i == 0 || i == (n - 1) / 2 || i == n - 1) tap(x, pattern, i);
  }
  // An empty stack returns its input unchanged.
  return x;
}

}  // namespace

// There is no status to return: *g is reset first, so after a refused call its graph and out are
// null, and that is what a caller can test.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Weights& w, const Hparams& hp, int T, int B,
                         bool masks, const vocrin::graph::Tap& tap, const HeadRows* head, bool flash) {
  *g = EncoderGraph{};
  if (ctx == nullptr || T < 1 || B < 1) {
    log_printf(VOCRIN_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), T, B);
    return;
  }
  using vocrin::graph::input;
  // The prompt rows lengthen the sequence, so masks and positions are sized by Tp while the
  // features keep T.
  const int64_t Di = hp.d_input, Tp = T + kPromptRows;
  g->features = input(ctx, GGML_TYPE_F32, Di, T, B, 1, "frontend.in");
  ggml_tensor* feats = tap(g->features, "frontend.fbank.lfr.cmvn.out");
  // A single utterance has no padding and needs no masks. The size-1 dimensions broadcast: the
  // attention mask over queries and heads, the convolution mask over the feature width.
  if (masks && B > 1) {
    g->attn_mask = input(ctx, GGML_TYPE_F32, Tp, 1, 1, B, "batch.attn_pad_mask");
    g->conv_mask = input(ctx, GGML_TYPE_F32, 1, Tp, B, 1, "batch.conv_pad_mask");
  }
  g->lid = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "prefix.lid_idx");
  g->event_emo = input(ctx, GGML_TYPE_I32, 2, 1, 1, 1, "prefix.event_emo_idx");
  g->textnorm = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "prefix.textnorm_idx");
  g->positions = input(ctx, GGML_TYPE_F32, Di, Tp, 1, 1, "pe.in");

  ggml_tensor* lid = tap(ggml_get_rows(ctx, w.embed, g->lid), "enc.prefix.lid_emb");
  ggml_tensor* ee = tap(ggml_get_rows(ctx, w.embed, g->event_emo), "enc.prefix.event_emo_emb");
  ggml_tensor* tn = tap(ggml_get_rows(ctx, w.embed, g->textnorm), "enc.prefix.textnorm_emb");
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, ee, 1), tn, 1);  // [Di, 4]
  // Concatenation needs equal sizes in the other dimensions, so the same four prompt rows are
  // repeated for each utterance. The whole batch therefore shares one language and one
  // normalisation choice.
  if (B > 1) prefix = ggml_repeat(ctx, ggml_reshape_3d(ctx, prefix, Di, kPromptRows, 1),
                                  ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Di, kPromptRows, B));
  else prefix = ggml_reshape_3d(ctx, prefix, Di, kPromptRows, 1);
  ggml_tensor* x = tap(ggml_concat(ctx, prefix, feats, 1), "enc.input.with_prefix");  // [Di, T + 4, B]
  // Scaling comes before the positions are added, so they are not scaled with it. The factor uses
  // d_model although the rows are still d_input wide: for 512 it is about 22.6.
  x = ggml_scale(ctx, x, std::sqrt(float(hp.d_model)));
  x = tap(ggml_add(ctx, x, g->positions), "enc.embed.out");

  vocrin::sanm::Config cfg;
  cfg.n_heads = hp.n_heads;
  cfg.n_feat = hp.d_model;
  cfg.fsmn_kernel = hp.kernel_size;
  cfg.att_mask = g->attn_mask;
  cfg.fsmn_mask = g->conv_mask;
  // Flash attention is used only when the caller allows it and no attention mask was made.
  cfg.use_flash = flash && g->attn_mask == nullptr ? 1 : 0;
  cfg.project = vocrin::graph::chosen_linear;
  // This layer stands apart because it takes rows of d_input; the stacks after it work at d_model.
  x = tap(vocrin::sanm::encoder_layer_first(ctx, x, w.first.at(0), cfg), "enc.encoders0.0.out");
  x = stack(ctx, x, w.encoders, cfg, "enc.encoders.%d.out", tap);
  x = tap(vocrin::sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  x = stack(ctx, x, w.tp_encoders, cfg, "enc.tp_encoders.%d.out", tap);
  x = tap(vocrin::sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");

  ggml_tensor* log_probs;
  // The split head handles one utterance only, as the reshape below drops the batch dimension.
  if (head != nullptr && head->main != nullptr && x->ne[2] == 1) {
    // The leading rows through the packed kernel, the rest through the stock product.
    const int64_t D = w.ctc_w->ne[0], M = head->main->ne[1], R = w.ctc_w->ne[1] - M;
    ggml_tensor* x2 = ggml_reshape_2d(ctx, x, D, x->ne[1]);
    // Bias and weight are cut at the same row. For 100 vocabulary rows with M = 96, R is 4, and
    // both remainders start at row 96.
    ggml_tensor* b_main = ggml_view_1d(ctx, w.ctc_b, M, 0);
    ggml_tensor* b_rest = ggml_view_1d(ctx, w.ctc_b, R, size_t(M) * sizeof(float));
    ggml_tensor* w_rest = ggml_view_2d(ctx, w.ctc_w, D, R, w.ctc_w->nb[1], size_t(M) * w.ctc_w->nb[1]);
    ggml_tensor* a = vocrin::graph::chosen_linear(ctx, x2, head->main, b_main);
    ggml_tensor* r = vocrin::graph::linear(ctx, x2, w_rest, b_rest);
    // The fused operation never forms the logits, so it is taken only when neither a tap nor a
    // dump wants to see them.
    if (tap.fn == nullptr && !vocrin::debug::dump_active() && vocrin::ggml_ext::log_softmax_rows_supported(a, r)) {
      // The two parts go straight into the log-probabilities (no joined logits).
      log_probs = ggml_reshape_3d(ctx, vocrin::ggml_ext::log_softmax_rows(ctx, a, r), w.ctc_w->ne[1], x->ne[1], 1);
    } else {
      // Joined in this order, the values line up with the token ids again.
      ggml_tensor* logits = ggml_reshape_3d(ctx, ggml_concat(ctx, a, r, 0), w.ctc_w->ne[1], x->ne[1], 1);
      log_probs = vocrin::graph::log_softmax(ctx, tap(logits, "ctc.logits.raw"));
    }
  } else {
    log_probs = vocrin::graph::log_softmax(ctx, tap(vocrin::graph::chosen_linear(ctx, x, w.ctc_w, w.ctc_b),
                                                    "ctc.logits.raw"));
  }
  g->out = tap(log_probs, "ctc.log_probs");
  // Marks the result as an output so the allocator does not reuse its memory before it is read.
  ggml_set_output(g->out);
  g->graph = vocrin::graph::new_graph(ctx, 8192, "sensevoice encoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, g->out);
}

}  // namespace vocrin::sensevoice
