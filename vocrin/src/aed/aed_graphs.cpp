// The encoder-decoder graphs: encoder (pre-encode, conformer layers, projection), the cross-attention cache,
// the decoder over n tokens through the cache, the one-token step graph and the batched forms.
#include <cmath>
#include <cstring>

#include "aed/aed.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/tap.h"
#include "core/logging.h"

namespace vocrin::aed {
namespace {

using graph::input;
using graph::set_name;

// Layer norm for the decoder side: embed, head, feed_forward and the attention sublayers all take
// their epsilon of 1e-5 from here.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return graph::layer_norm(ctx, x, w, b, 1e-5f);
}

// Names a tensor and flags it as a graph output. ggml may otherwise reuse its memory for later
// nodes, so a result read back after the run has to pass through here or through ggml_set_output.
ggml_tensor* output(ggml_tensor* t, const char* name) {
  set_name(t, name);
  ggml_set_output(t);
  return t;
}

// Names an encoder stage and leaves it to keep_for_dump whether the tensor is kept. It sets no
// output flag itself, and callers go on with the tensor it returns.
ggml_tensor* dump_stage(ggml_tensor* t, const char* name) {
  set_name(t, name);
  return vocrin::debug::keep_for_dump(t);
}

// The fields are filled by position: query, key, value, output, each as weight then bias. A change
// of order in AttentionWeights would swap tensors here without a type error.
graph::AttentionWeights self_weights(const DecoderLayer& L) {
  return {L.self_q_w, L.self_q_b, L.self_k_w, L.self_k_b, L.self_v_w, L.self_v_b, L.self_out_w, L.self_out_b};
}
graph::AttentionWeights cross_weights(const DecoderLayer& L) {
  return {L.cross_q_w, L.cross_q_b, L.cross_k_w, L.cross_k_b, L.cross_v_w, L.cross_v_b, L.cross_out_w, L.cross_out_b};
}

// Attention settings shared by the decoder graphs; fill_cross passes false for flash, the others
// hand on their caller's choice.
graph::AttentionOptions options(const Geometry& hp, bool flash) {
  graph::AttentionOptions o;
  o.n_heads = hp.dec.n_heads;
  o.flash = flash;
  o.project = graph::chosen_linear;  // a model's Q8_0 projections through integer dot products
  return o;
}

// Normalises its own input but leaves the residual sum to the caller. Any activation string other
// than exactly "relu" selects SiLU.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const Geometry& hp) {
  ggml_tensor* u = graph::chosen_linear(ctx, norm(ctx, x, L.norm_ff_w, L.norm_ff_b), L.ff_in_w, L.ff_in_b);
  u = hp.dec.activation == "relu" ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
  return graph::chosen_linear(ctx, u, L.ff_out_w, L.ff_out_b);
}

// Token rows plus position rows, then the embedding norm.
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* pos, DecoderGraph* g) {
  ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, ids);
  ggml_tensor* p = ggml_get_rows(ctx, w.pos_enc, pos);
  // Only the n-token decoder passes a graph here. The step graphs pass null, so their intermediate
  // tensors get no output flag and their memory can be reused.
  if (g != nullptr) g->token_emb = output(tok, "dec.token_emb"), g->pos_emb = output(p, "dec.pos_emb");
  ggml_tensor* x = norm(ctx, ggml_add(ctx, tok, p), w.embed_norm_w, w.embed_norm_b);
  if (g != nullptr) g->embed_norm = output(x, "dec.embed_norm");
  return x;
}

// Final norm and vocabulary projection. The logits returned are unnormalised;
// build_decoder_graph_kv applies the log-softmax itself when the model wants one.
ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* x, DecoderGraph* g) {
  ggml_tensor* h = norm(ctx, x, w.final_norm_w, w.final_norm_b);
  if (g != nullptr) g->before_head = output(h, "dec.out_before_head");
  ggml_tensor* logits = graph::chosen_linear(ctx, h, w.head_w, w.head_b);
  if (g != nullptr) g->logits_raw = output(logits, "dec.logits_raw");
  return logits;
}

// Adds each decoder layer's cross-attention key and value writes to gf. The row count comes from
// enc->ne[1], so the caller's reshape decides it: T_enc for one utterance, T_enc * B for a batch.
// The callers expand nothing further, so these writes are the graph's whole work.
void fill_cross(ggml_context* ctx, ggml_cgraph* gf, const Weights& w, const Geometry& hp,
                const KvCache& kv, ggml_tensor* enc) {
  const graph::AttentionOptions opt = options(hp, false);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    graph::fill_cross_cache(ctx, gf, enc, cross_weights(w.dec_layers[l]), {kv.k_cross, kv.v_cross, enc->ne[1], int(l)},
                            opt);
}

}  // namespace

// Fills 2T-1 rows of d floats, the layout of the encoder's "pos_emb.in", with offsets falling from
// T-1 to -(T-1). For T = 3 the rows stand for 2, 1, 0, -1, -2. A T below 1 gives an empty table;
// with a d below 2 the rows stay zero and inv_freq is left as it was.
void relative_position_table(int T, int d, std::vector<float>* inv_freq, std::vector<float>* out) {
  const int N = T > 0 ? 2 * T - 1 : 0;
  out->assign(size_t(N) * size_t(d > 0 ? d : 0), 0.0f);
  if (d < 2) return;
  inv_freq->resize(size_t(d / 2));
  // 9.2103405 is ln 10000, so entry i is 10000^(-2i/d): for d = 4 the two frequencies are 1 and
  // 0.01.
  for (int i = 0; i < d / 2; ++i)
    (*inv_freq)[size_t(i)] = std::exp(-9.2103405f * float(2 * i) / float(d));
  for (int j = 0; j < N; ++j) {
    const float pos = float((N + 1) / 2 - 1 - j);
    float* row = out->data() + size_t(j) * size_t(d);
    // Sines go to even columns and cosines to odd ones. With an odd d the last column keeps the
    // zero from assign.
    for (int i = 0; i < d / 2; ++i) {
      const float a = pos * (*inv_freq)[size_t(i)];
      row[2 * i] = std::sin(a);
      row[2 * i + 1] = std::cos(a);
    }
  }
}

// Picks the default for direct depthwise convolution, then lets the two environment variables
// override it. The name match is a case-sensitive substring search, so "Vulkan0" counts; a null
// name leaves the choice to everywhere.
bool direct_depthwise(const char* backend_name, bool everywhere) {
  const bool def = everywhere || (backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr ||
                                                              std::strstr(backend_name, "CUDA") != nullptr));
  return vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", def);
}

// Describes the encoder for exactly n_frames mel frames; nothing is computed here. Failure shows
// as a null g.graph, though g.mel and other tensors may already be set by then, so callers have to
// test the graph and not the inputs.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Geometry& hp, int n_frames,
                                 int kv_code, bool flash, const char* backend_name) {
  EncoderGraph g;
  const bool direct_pw = vocrin::use_direct_pointwise_conv(backend_name);
  const bool direct_dw = direct_depthwise(backend_name, hp.dw_direct_everywhere);
  if (ctx == nullptr || n_frames < 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", hp.who, static_cast<void*>(ctx),
               n_frames);
    return g;
  }
  // The mel input below is created with a fixed 128 bins, so other geometries are turned away
  // before any tensor is made.
  if (hp.enc.subsampling_factor != 8 || hp.fe.num_mels != 128) {
    log_printf(VOCRIN_LOG_ERROR,
               "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", hp.who,
               hp.enc.subsampling_factor, hp.fe.num_mels);
    return g;
  }
  g.mel = input(ctx, GGML_TYPE_F32, n_frames, 128, 1, 1, "mel.in");
  const conformer::PreEncodeWeights pw{w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b,
                                       w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.pre_out_w, w.pre_out_b};
  // The subsampling stack uses direct depthwise only if both the model's geometry and the backend
  // choice allow it, while the conformer layers follow direct_dw alone.
  const bool pre_dw = hp.pre_encode_dw_direct && direct_dw;
  conformer::PreEncodeOptions po{direct_pw, false, pre_dw, pre_dw, false};
  po.row_dw = vocrin::use_row_depthwise(backend_name);
  ggml_tensor* x = conformer::pre_encode(ctx, pw, g.mel, po, "enc.pre_encode", hp.who, nullptr);
  if (x == nullptr) return g;
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  g.pre_encode = dump_stage(x, "enc.pre_encode.out");
  // T is read from the subsampled tensor rather than worked out from n_frames. The position table
  // must be filled for this same T: 64 encoder frames need 127 rows.
  const int64_t T = x->ne[1], d = hp.enc.d_model;
  const int n_layers = int(w.enc_layers.size());
  if (n_layers > 0) {
    g.pos_emb = input(ctx, GGML_TYPE_F32, d, 2 * T - 1, 1, 1, "pos_emb.in");
    conformer::Config cfg;
    cfg.d_model = int32_t(d);
    cfg.n_heads = hp.enc.n_heads;
    cfg.kernel = hp.enc.conv_kernel;
    cfg.kv_type = kv_code;
    cfg.use_flash = flash;
    cfg.direct_pw = direct_pw;
    cfg.direct_dw = direct_dw;
    cfg.row_dw = vocrin::use_row_depthwise(backend_name);
    cfg.project = graph::chosen_linear;
    for (int i = 0; i < n_layers; ++i) {
      const EncoderLayer& L = w.enc_layers[size_t(i)];
      conformer::LayerWeights lw;
      lw.ff1_norm_w = L.norm_ff1_w, lw.ff1_norm_b = L.norm_ff1_b;
      lw.ff1_up_w = L.ff1_up_w, lw.ff1_up_b = L.ff1_up_b, lw.ff1_down_w = L.ff1_down_w, lw.ff1_down_b = L.ff1_down_b;
      lw.attn_norm_w = L.norm_attn_w, lw.attn_norm_b = L.norm_attn_b;
      lw.q_w = L.q_w, lw.q_b = L.q_b, lw.k_w = L.k_w, lw.k_b = L.k_b, lw.v_w = L.v_w, lw.v_b = L.v_b;
      lw.out_w = L.out_w, lw.out_b = L.out_b, lw.pos_w = L.pos_w;
      lw.pos_bias_u = L.pos_bias_u, lw.pos_bias_v = L.pos_bias_v;
      lw.conv_norm_w = L.norm_conv_w, lw.conv_norm_b = L.norm_conv_b;
      lw.pw1_w = L.pw1_w, lw.pw1_b = L.pw1_b, lw.dw_w = L.dw_w, lw.dw_b = L.dw_b, lw.pw2_w = L.pw2_w, lw.pw2_b = L.pw2_b;
      // The block takes the folded scale and shift, not the four raw batch norm tensors, so
      // fuse_batch_norm has to run before a graph is built.
      lw.bn_scale = L.bn_scale, lw.bn_shift = L.bn_shift;
      lw.ff2_norm_w = L.norm_ff2_w, lw.ff2_norm_b = L.norm_ff2_b;
      lw.ff2_up_w = L.ff2_up_w, lw.ff2_up_b = L.ff2_up_b, lw.ff2_down_w = L.ff2_down_w, lw.ff2_down_b = L.ff2_down_b;
      lw.final_norm_w = L.norm_out_w, lw.final_norm_b = L.norm_out_b;
      x = conformer::block(ctx, x, g.pos_emb, lw, cfg);
      // A failed layer discards everything gathered so far, so the caller gets an empty graph
      // rather than a shortened encoder.
      if (x == nullptr) return EncoderGraph{};
      char name[48];
      if (i == 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        g.layer0 = dump_stage(x, name);
      } else if (i == n_layers / 2 + hp.mid_layer_shift || i == n_layers - 1) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        dump_stage(x, name);
      }
      // These tests are separate from the naming above because one layer can play several parts.
      // With a single layer and no shift, block 0 is first, middle and last at once; with 24
      // layers and a shift of -1, the middle is block 11.
      if (i == n_layers / 2 + hp.mid_layer_shift) g.layer_mid = x;
      if (i == n_layers - 1) g.layer_last = x;
    }
  }
  // The last layer's output goes by its own name through a view.
  g.native = dump_stage(ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0), hp.native_name);
  // Without a projection the encoder's result is the native-width tensor itself, and both fields
  // point to it.
  g.out = g.native;
  if (hp.projection) g.out = output(graph::chosen_linear(ctx, g.native, w.proj_w, w.proj_b), hp.projected_name);
  // The projected tensor is already flagged by output(), but the native one is not, so this line
  // is needed for models without a projection.
  ggml_set_output(g.out);
  vocrin::debug::keep_for_dump(g.out);
  g.graph = graph::new_graph(ctx, 16384, "encoder");
  if (g.graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", hp.who);
    return g;
  }
  // Expanding from the final tensor pulls in all its ancestors, which include the stages recorded
  // above.
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Prepares the encoder's weights once they are loaded. The pointwise kernels are flattened first,
// because the graph built below must see them in their final shape.
void pack_at_load(Weights* w, const Geometry& g, const char* backend_name) {
  for (EncoderLayer& L : w->enc_layers) {
    graph::flatten_pointwise(L.pw1_w);
    graph::flatten_pointwise(L.pw2_w);
  }
  if (w->enc_layers.empty()) return;
  graph::pack_weights_at_load(size_t(16) << 20, [&](ggml_context* ctx) {
    // Built only so that the packing can see how each weight is used; the returned struct is
    // dropped. The 512 frames are just a length for this trial graph.
    build_encoder_graph(ctx, *w, g, 512, 0, true, backend_name);
  });
}

// Builds the graph that turns one utterance's encoder output into cross-attention keys and values.
// Its result is the contents of kv, so it must be run before a decoder graph reads that cache. It
// does not touch kv.cross_filled.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Geometry& hp,
                                  const KvCache& kv, int T_enc) {
  DecoderGraph g;
  if (ctx == nullptr || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", hp.who, static_cast<void*>(ctx), T_enc);
    return g;
  }
  // The cache must have been made for exactly this T_enc, since the decoder graphs use the same
  // number to find each layer's block. A mismatch returns a null graph without a log line.
  if (kv.k_cross == nullptr || kv.T_enc != T_enc) return g;
  g.encoder_out = input(ctx, GGML_TYPE_F32, hp.dec.hidden_size, T_enc, 1, 1, "dec.encoder_out");
  g.graph = graph::new_graph(ctx, 4096, "cross_kv");
  if (g.graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", hp.who);
    return g;
  }
  fill_cross(ctx, g.graph, w, hp, kv, ggml_reshape_2d(ctx, g.encoder_out, hp.dec.hidden_size, T_enc));
  return g;
}

// T_enc serves both as the size of a layer's cache block and as the number of rows attended to. No
// mask is passed, since a single utterance fills the whole block.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& kv, const DecoderLayer& L,
                             const Geometry& hp, int layer, int T_enc, bool flash) {
  return graph::cached_cross_attention(ctx, x, cross_weights(L), {kv.k_cross, kv.v_cross, T_enc, layer}, T_enc,
                                       nullptr, options(hp, flash));
}

// Runs n tokens at once, storing their keys and values from row n_past and attending over n_past +
// n rows. With n_past = 4 and n = 3 it writes rows 4 to 6 and reads 7. kv.n_past is not advanced
// here; that is left to the caller.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Geometry& hp,
                                    const KvCache& kv, int n, int n_past, int T_enc, bool with_argmax, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", hp.who,
               static_cast<void*>(ctx), n, T_enc);
    return g;
  }
  const int n_kv = n_past + n;
  if (!kv_rows_fit(hp.who, n_kv, kv.n_ctx, n_past) || kv.k_self == nullptr || kv.T_enc != T_enc) return g;
  g.token_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g);
  ggml_tensor* mask = nullptr;
  // A lone token may look at all n_kv rows, as none lies in its future, so causal_mask is created
  // only for two or more tokens. The caller fills it as F32 and the graph converts it to F16, the
  // type the step graph takes directly.
  if (n >= 2) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n, 1, 1, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = graph::new_graph(ctx, 8192, "decoder_kv");
  if (g.graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", hp.who);
    return g;
  }
  const graph::AttentionOptions opt = options(hp, flash);
  // The cache writes go into this graph at the fixed row n_past, which is why the graph has to
  // exist before the layer loop. Another n_past needs another graph.
  const graph::KvWrite write{g.graph, n_past, nullptr};
  // The bound on kMaxDecoderLayers is there because each block's output is stored in g.layers[l].
  for (int l = 0; l < int(w.dec_layers.size()) && l < kMaxDecoderLayers; ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    x = graph::add_residual(ctx, x,
                            graph::cached_self_attention(ctx, norm(ctx, x, L.norm_self_w, L.norm_self_b), self_weights(L),
                                                         {kv.k_self, kv.v_self, kv.n_ctx, l}, write, n_kv, mask, opt));
    x = graph::add_residual(ctx, x,
                            cross_attention(ctx, norm(ctx, x, L.norm_cross_w, L.norm_cross_b), kv, L, hp, l, T_enc, flash));
    x = graph::add_residual(ctx, x, feed_forward(ctx, x, L, hp));
    char name[32];
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    g.layers[l] = output(x, name);
  }
  ggml_tensor* logits = head(ctx, w, x, &g);
  // Without argmax the caller gets scores for all n positions, log-softmaxed if the model asks for
  // it. With argmax the log-softmax is skipped, as it would not change which token is largest.
  if (!with_argmax) {
    if (hp.log_softmax) logits = vocrin::graph::log_softmax(ctx, logits);
    g.logits = output(logits, "dec.logits");
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
  }
  g.logits = logits;
  ggml_tensor* last = logits;
  // Only the last position predicts the next token. For n = 3 the view skips two rows of logits,
  // and ggml_cont copies the remaining row into a tensor of its own.
  if (n > 1) last = ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], logits->nb[1] * (n - 1)));
  g.argmax = output(ggml_argmax(ctx, last), "dec.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// A one-token graph that can be run again for successive tokens: the cache row is an input, not an
// offset fixed at build time. Attention spans a constant window of n_kv rows, so the mask must
// hide rows not yet written. When row 10 is written in a window of 64, rows 0 to 10 are open and
// 11 to 63 are masked.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Geometry& hp, const KvCache& kv,
                           int n_kv, int T_enc, bool flash) {
  StepGraph g;
  g.n_kv = n_kv;
  if (ctx == nullptr || n_kv < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", hp.who, n_kv, T_enc);
    return g;
  }
  if (!kv_window_fits(hp.who, n_kv, kv.n_ctx) || kv.T_enc != T_enc || kv.k_self == nullptr) return g;
  g.token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
  g.pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, 1, "step.mask");
  g.graph = graph::new_graph(ctx, 8192, "step");
  if (g.graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s step: ggml_new_graph_custom failed", hp.who);
    return g;
  }
  const graph::AttentionOptions opt = options(hp, flash);
  // No graph and no fixed offset are given; kv_idx names the row to write at run time.
  const graph::KvWrite write{nullptr, 0, g.kv_idx};
  ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr);
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    x = graph::add_residual(ctx, x,
                            graph::cached_self_attention(ctx, norm(ctx, x, L.norm_self_w, L.norm_self_b), self_weights(L),
                                                         {kv.k_self, kv.v_self, kv.n_ctx, l}, write, n_kv, g.mask, opt));
    x = graph::add_residual(ctx, x,
                            cross_attention(ctx, norm(ctx, x, L.norm_cross_w, L.norm_cross_b), kv, L, hp, l, T_enc, flash));
    x = graph::add_residual(ctx, x, feed_forward(ctx, x, L, hp));
  }
  g.argmax = output(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// The batched counterpart of build_cross_kv_graph; kv must have been made for exactly B
// utterances. With T_enc = 100 and B = 4, each layer gets 400 rows and utterance 2 starts at row
// 200. Failures return a null graph unlogged.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Geometry& hp,
                                          const KvCache& kv, int T_enc, int B) {
  DecoderGraph g;
  if (ctx == nullptr || T_enc < 1 || B < 1 || kv.k_cross == nullptr || kv.T_enc != T_enc || kv.n_batch != B) return g;
  const int64_t H = hp.dec.hidden_size;
  g.encoder_out = input(ctx, GGML_TYPE_F32, H, T_enc, B, 1, "dec.encoder_out");
  g.graph = graph::new_graph(ctx, 8192, "cross_kv(batched)");
  if (g.graph == nullptr) return g;
  // Utterance b's frames follow b * T_enc in each layer block, as they do in the input.
  fill_cross(ctx, g.graph, w, hp, kv, ggml_reshape_2d(ctx, g.encoder_out, H, int64_t(T_enc) * B));
  return g;
}

// Advances B utterances by one token each. As in build_step_graph, the rows to write and the masks
// are inputs, so one graph serves many steps. The cache's T_enc and n_batch must match exactly,
// while n_kv may be smaller than its n_ctx.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Geometry& hp,
                                          const KvCache& kv, int n_kv, int T_enc, int B, bool flash) {
  BatchedStepGraph g;
  g.max_n_kv = n_kv;
  g.B = B;
  if (ctx == nullptr || n_kv < 1 || T_enc < 1 || B < 1) return g;
  if (!flash) {
    log_printf(VOCRIN_LOG_ERROR, "%s step(batched): requires flash path", hp.who);
    return g;
  }
  if (n_kv > kv.n_ctx || kv.T_enc != T_enc || kv.n_batch != B || kv.k_self == nullptr) return g;
  // Creates the token, position, row index and mask inputs used below. They must exist before
  // embed reads token_ids and pos_ids.
  graph::batched_step_inputs(&g, ctx, n_kv, T_enc, B);
  g.graph = graph::new_graph(ctx, 16384, "step(batched)");
  if (g.graph == nullptr) return g;
  const graph::AttentionOptions opt = options(hp, true);
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr);  // [H, B]
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    x = graph::add_residual(
        ctx, x,
        graph::batched_cached_self_attention(ctx, norm(ctx, x, L.norm_self_w, L.norm_self_b), self_weights(L),
                                             {kv.k_self, kv.v_self, kv.n_ctx, l}, B, g.kv_idx, n_kv, g.self_mask, opt));
    x = graph::add_residual(
        ctx, x,
        graph::batched_cached_cross_attention(ctx, norm(ctx, x, L.norm_cross_w, L.norm_cross_b), cross_weights(L),
                                              {kv.k_cross, kv.v_cross, T_enc, l}, B, T_enc, g.cross_mask, opt));
    // Each of the B columns is handled independently, so the single-utterance feed-forward and
    // head work here unchanged.
    x = graph::add_residual(ctx, x, feed_forward(ctx, x, L, hp));
  }
  // One token id per utterance; the logits themselves are not kept as an output.
  g.argmax = output(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace vocrin::aed
