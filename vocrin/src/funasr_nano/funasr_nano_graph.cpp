// FunASR-Nano's encoder graph (scaled features plus positions, the SAN-M stacks and their norms)
// and the adaptor graph (two projections around a ReLU, then transformer blocks).
#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "funasr_nano/funasr_nano.h"

namespace vocrin::funasr_nano {

namespace {

// A stack of layers with its taps: the first layer, the middle one (K / 2) and the last one.
ggml_tensor* stack(ggml_context* ctx, ggml_tensor* x, const std::vector<sanm::LayerWeights>& layers,
                   const sanm::Config& cfg, const char* pattern, const graph::Tap& tap) {
  const int n = int(layers.size());
  for (int i = 0; i < n; ++i) {
    x = sanm::encoder_layer(ctx, x, layers[size_t(i)], cfg);
    // For a stack of 49 layers this taps 0, 24 and 48. With two layers index 1 is both the middle
    // and the last, and with one layer index 0 is all three, so nothing is tapped twice. The tap's
    // return value becomes the next layer's input. An empty stack hands x back untouched, which is
    // what tp_blocks = 0 gives.
    if (i == 0 || i == n / 2 || i == n - 1) x = tap(x, pattern, i);
  }
  return x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                 int32_t T, const graph::Tap& tap) {
  EncoderGraph g;
  // w.first[0] is read below, so an empty first stack is refused here along with a bad length. The
  // caller tells failure by a null graph or out.
  if (ctx == nullptr || T <= 0 || w.first.empty()) {
    log_printf(VOCRIN_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx),
               T);
    return g;
  }
  const auto& e = hp.enc;
  sanm::Config cfg;
  cfg.n_heads = e.n_heads;
  // The width inside attention is d_model even for the first layer, whose input rows are still
  // d_input wide; that change of width is why it goes through encoder_layer_first and not through
  // stack().
  cfg.n_feat = e.d_model;
  cfg.fsmn_kernel = e.kernel_size;
  cfg.use_flash = 1;
  cfg.project = graph::chosen_linear;
  g.features = graph::input(ctx, GGML_TYPE_F32, e.d_input, T, "frontend.in");
  ggml_tensor* x = tap(g.features, "frontend.fbank.lfr.cmvn.out");
  g.positions = graph::input(ctx, GGML_TYPE_F32, e.d_input, T, "pe.in");
  // The features are scaled before the positions are added, so the positions keep their own
  // magnitude. The factor comes from d_model although the rows are d_input wide: d_model = 512
  // gives about 22.6.
  x = tap(ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(float(e.d_model))), g.positions), "enc.embed.out");
  x = tap(sanm::encoder_layer_first(ctx, x, w.first[0], cfg), "enc.encoders0.0.out");
  x = stack(ctx, x, w.encoders, cfg, "enc.encoders.%d.out", tap);
  x = tap(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  x = stack(ctx, x, w.tp_encoders, cfg, "enc.tp_encoders.%d.out", tap);
  g.out = tap(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
  // Marking the tensor as an output keeps the allocator from reusing its memory, so encode() can
  // read it after the compute.
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 8192, "funasr_nano encoder");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                 int32_t T, const graph::Tap& tap) {
  AdaptorGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(VOCRIN_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
    return g;
  }
  const auto& a = hp.adaptor;
  g.in = graph::input(ctx, GGML_TYPE_F32, a.encoder_dim, T, "adaptor.enc_in");
  ggml_tensor* h = tap(graph::chosen_linear(ctx, g.in, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
  // The ReLU sits after the tap of the first projection, so that dump holds the values before
  // activation.
  h = tap(graph::chosen_linear(ctx, ggml_relu(ctx, h), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
  graph::AttentionOptions opt;
  opt.n_heads = a.n_heads;
  opt.flash = true;
  opt.project = graph::chosen_linear;
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    const AdaptorBlockWeights& b = w.adaptor_blocks[i];
    graph::AttentionWeights aw;
    aw.q_w = b.q_w, aw.q_b = b.q_b, aw.k_w = b.k_w, aw.k_b = b.k_b, aw.v_w = b.v_w, aw.v_b = b.v_b;
    aw.out_w = b.out_w, aw.out_b = b.out_b;
    // Pre-norm block: the normalised rows feed the attention, while the residual adds to the
    // unnormalised h. The feed-forward half below does the same.
    ggml_tensor* n = graph::layer_norm(ctx, h, b.attn_norm_w, b.attn_norm_b, a.layer_norm_eps);
    h = graph::add_residual(ctx, h, graph::self_attention(ctx, n, aw, nullptr, opt));
    graph::FeedForwardWeights fw;
    fw.up_w = b.fc1_w, fw.up_b = b.fc1_b, fw.down_w = b.fc2_w, fw.down_b = b.fc2_b;
    n = graph::layer_norm(ctx, h, b.ffn_norm_w, b.ffn_norm_b, a.layer_norm_eps);
    h = graph::add_residual(ctx, h, graph::feed_forward(ctx, n, fw, graph::Activation::relu, graph::chosen_linear));
    if (i == 0) h = tap(h, "adaptor.blocks.0.out");
  }
  // With no blocks this is the second projection's output. The row count is still T here;
  // shortening to the audio token count happens in the run.
  g.out = tap(h, "adaptor.out");
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 2048, "funasr_nano adaptor");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace vocrin::funasr_nano
