// Moonshine streaming compute graphs: the encoder with its frame embedder and sliding windows, the
// adapter, the cross key/value graphs, the decoder step and the batched step.
#include <charconv>
#include <cmath>
#include <string>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/head.h"
#include "core/logging.h"
#include "moonshine_streaming/moonshine_streaming.h"

namespace vocrin::moonshine_streaming {
namespace {

using vocrin::graph::input;
using vocrin::graph::set_name;
using vocrin::graph::Tap;

// Builds the ggml graphs of the model without running them; the caller allocates them, fills their
// inputs and computes. Audio passes through the encoder graph, then the adapter, which adds
// positions and brings the frames to the decoder's width. Cross keys and values reach the KvCache
// either directly, or by projecting some frames and committing the full set later. The decoder
// steps read that cache and append to the self-attention cache, so the cross part must be filled
// first. A builder that refuses its arguments leaves its graph null, which the caller has to
// check.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::layer_norm(ctx, x, w, nullptr); }

// Shared by encoder and decoder. Rope stays at its default here; rotary_options adds it on top.
graph::AttentionOptions attention_options(const AttentionDims& d, bool flash) {
  graph::AttentionOptions o;
  o.n_heads = d.H;
  o.flash = flash;
  o.project = graph::fused_linear;
  o.head_pad = d.P;
  return o;
}

// pos is a graph input holding the token positions, so it must be filled before the graph is
// computed.
graph::AttentionOptions rotary_options(const AttentionDims& d, const MoonshineStreamingHParams& hp, ggml_tensor* pos,
                                       bool flash) {
  graph::AttentionOptions o = attention_options(d, flash);
  o.rope = {pos, d.rot, graph::RopeStyle::interleaved, hp.rope_theta, 0};
  return o;
}

// The null entries are the bias slots: these projections have weights only.
graph::AttentionWeights self_weights(const EncoderLayer& L) {
  return {L.q_w, nullptr, L.k_w, nullptr, L.v_w, nullptr, L.out_w, nullptr};
}
graph::AttentionWeights self_weights(const DecoderLayer& L) {
  return {L.self_q_w, nullptr, L.self_k_w, nullptr, L.self_v_w, nullptr, L.self_out_w, nullptr};
}
graph::AttentionWeights cross_weights(const DecoderLayer& L) {
  return {L.cross_q_w, nullptr, L.cross_k_w, nullptr, L.cross_v_w, nullptr, L.cross_out_w, nullptr};
}

AttentionDims decoder_dims(const MoonshineStreamingHParams& hp) {
  return attention_dims(hp.dec.head_dim, hp.dec.n_heads, hp);
}

// Final norm and the separate head: raw logits [V, n].
ggml_tensor* logits(ggml_context* ctx, ggml_tensor* x, const MoonshineStreamingWeights& w, const Tap& tap) {
  ggml_tensor* h = tap(norm(ctx, x, w.dec_norm_w), "dec.out_before_head");
  return tap(graph::tied_logits(ctx, h, w.lm_head), "dec.logits_raw");
}

// The three sub-layers each read a normalised copy of x and add their output to the un-normalised
// x. Self and cross are callables so that the single and the batched step share this order and
// differ only in how they attend.
template <typename Self, typename Cross>
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, Self self, Cross cross) {
  x = graph::add_residual(ctx, x, self(norm(ctx, x, L.self_norm_w)));
  x = graph::add_residual(ctx, x, cross(norm(ctx, x, L.cross_norm_w)));
  return graph::add_residual(ctx, x, swiglu_ffn(ctx, norm(ctx, x, L.ffn_norm_w), L));
}

// A causal stride-2 convolution of x [Cin, T] with 4 zero steps in front: [Cout, ceil(T / 2)],
// the kernel's product by our packed linear layer over the columns of the window.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x_ct, ggml_tensor* kernel, ggml_tensor* bias) {
  // The convolution needs time as the first dimension. ggml_transpose returns only a view with
  // swapped strides, so ggml_cont lays the data out afresh.
  ggml_tensor* x_tc = ggml_cont(ctx, ggml_transpose(ctx, x_ct));
  // The kernel is 5 wide, so 4 zeros in front let output t see inputs up to 2t and none later. For
  // T = 5 the padded length is 9, and (9 - 5) / 2 + 1 = 3 outputs.
  ggml_tensor* padded = ggml_pad_ext(ctx, x_tc, 4, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* cols = ggml_im2col(ctx, kernel, padded, 2, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);  // [5 Cin, T']
  cols = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
  // Flattening width and input channels into one dimension matches the column layout of im2col, so
  // one matrix product gives all output channels at all steps.
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  return graph::fused_linear(ctx, cols, k2, bias);
}

}  // namespace

int rotary_dims(float factor, int hd) {
  // The shortest decimal that reads back as the same float is the value the exporter wrote.
  char text[32];
  // The plain widening of the float is the fallback if the text conversion fails. The detour
  // matters near whole numbers: 0.9 as a float is slightly below 0.9, so times 40 it would floor
  // to 35 and end at 34, while the decimal gives 36.
  double f = static_cast<double>(factor);
  const auto w = std::to_chars(text, text + sizeof text, factor);
  if (w.ec == std::errc()) std::from_chars(text, w.ptr, f);
  const double r = std::floor(f * static_cast<double>(hd));
  // Written as a negation so that NaN, which fails every comparison, also ends at 0 along with
  // negative values.
  if (!(r >= 0.0)) return 0;
  // The bound is applied while r is still a double, because converting a value too large for int
  // would be undefined.
  const int rot = r >= static_cast<double>(hd) ? hd : static_cast<int>(r);
  // Rotation works on pairs of dimensions, so an odd count loses one: 9 becomes 8.
  return rot & ~1;
}

// Head count and head size are raised to at least 1, which keeps the square root and division
// below well defined.
AttentionDims attention_dims(int head_dim, int n_heads, const MoonshineStreamingHParams& hp) {
  AttentionDims d;
  d.H = n_heads > 0 ? n_heads : 1;
  d.hd = head_dim > 0 ? head_dim : 1;
  d.rot = rotary_dims(hp.partial_rotary_factor, int(d.hd));
  const int m = hp.pad_head_dim_to_multiple_of;
  // Rounds the head size up to a multiple of m: 36 with m = 8 gives 43 / 8 * 8 = 40. The scale
  // below still uses the unpadded 36, since the padding adds no content.
  d.P = m > 0 ? (d.hd + m - 1) / m * m : d.hd;
  d.scale = 1.0f / std::sqrt(static_cast<float>(d.hd));
  return d;
}

// Each of the two stride-2 convolutions halves the length, rounding up: 9 audio frames become 5,
// then 3. This must agree with causal_conv, as the masks and the caller's length check rely on it.
int encoder_frames(int c) { return c < 1 ? 0 : ((c + 1) / 2 + 1) / 2; }

// Row q holds what query q may see, and out needs room for T * T floats. left counts the query
// itself while right does not reach its own bound: with left = 3 and right = 2, query 5 sees keys
// 3 to 6. The values are added to the attention scores, so 0 keeps a key and minus infinity
// removes it.
void fill_sliding_window_mask(int T, int left, int right, float* out) {
  for (int q = 0; q < T; ++q)
    for (int k = 0; k < T; ++k) {
      const int back = q - k, ahead = k - q;
      const bool visible = (back >= 0 && back < left) || (ahead > 0 && ahead < right);
      out[size_t(q) * size_t(T) + size_t(k)] = visible ? 0.0f : -INFINITY;
    }
}

// Up to 8 layers are all dumped; beyond that the first, the last and those nearest the quarter
// points. For n = 12 the points 2.75, 5.5 and 8.25 round to 3, 6 and 8, as a tie goes to the even
// number in the default rounding mode.
bool is_dump_layer(int j, int n) {
  if (n <= 8 || j == 0 || j == n - 1) return true;
  for (double f : {0.25, 0.5, 0.75})
    if (j == static_cast<int>(std::nearbyint(double(n - 1) * f))) return true;
  return false;
}

// The caller must fill the audio and one T by T mask per layer before computing.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                         const MoonshineStreamingHParams& hp, int n, bool flash, const Tap& tap) {
  *g = EncoderGraph{};
  const int F = hp.enc.frame_len;
  if (ctx == nullptr || n < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n);
    return;
  }
  if (n < F) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
    return;
  }
  // The audio is reshaped into whole frames of F samples below, which a remainder would make
  // impossible.
  if (n % F != 0) {
    log_printf(VOCRIN_LOG_ERROR,
               "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
               "before calling)",
               n, F);
    return;
  }
  const int c = n / F;
  const int T = encoder_frames(c);
  g->T = T;
  g->audio = tap(input(ctx, GGML_TYPE_F32, n, 1, 1, 1, "enc.audio.in"), "enc.audio.in");

  // Embedder: per-frame norm, asinh(k z), SiLU linear, two causal convolutions.
  ggml_tensor* x = ggml_reshape_2d(ctx, g->audio, F, c);
  // Each frame is brought to zero mean and unit variance on its own; the epsilon keeps a silent
  // frame from dividing by zero.
  x = tap(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
  // The weight is stored as a logarithm, so the exponential makes the factor positive whatever its
  // value.
  ggml_tensor* z = ggml_mul(ctx, x, ggml_exp(ctx, w.log_k));
  // asinh(z) is log(z + sqrt(z * z + 1)), and the scale_bias call adds the 1. For z = 0.75 the
  // root is 1.25 and the result log 2, about 0.693.
  x = ggml_log(ctx, ggml_add(ctx, z, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, z), 1.0f, 1.0f))));
  x = tap(x, "enc.embedder.comp.out");
  x = tap(ggml_silu(ctx, graph::q8_linear(ctx, x, w.linear_w, nullptr)), "enc.embedder.linear.out");  // [E, c]
  // Only the first convolution is followed by SiLU. The two lengths are ceil(c / 2) and ceil of
  // half of that, so x ends with T columns as the masks expect.
  x = tap(ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b)), "enc.embedder.conv1.out");  // [2E, T1]
  x = tap(causal_conv(ctx, x, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");                  // [E, T]

  const AttentionDims d = attention_dims(hp.enc.head_dim, hp.enc.n_heads, hp);
  const graph::AttentionOptions opt = attention_options(d, flash);
  const int n_layers = int(w.enc_layers.size());
  for (int i = 0; i < n_layers; ++i) {
    const EncoderLayer& L = w.enc_layers[size_t(i)];
    char name[48];
    std::snprintf(name, sizeof name, "enc.swa_mask.%d", i);
    // Every layer has its own mask input, so the window may differ by layer. g->masks keeps them
    // in layer order, which is how the caller matches a mask to its layer.
    ggml_tensor* m = input(ctx, GGML_TYPE_F32, T, T, 1, 1, name);
    g->masks.push_back(m);
    // The host writes plain floats and the graph converts them; both 0 and minus infinity survive
    // the step to half precision.
    ggml_tensor* mask = ggml_cast(ctx, m, GGML_TYPE_F16);
    x = graph::add_residual(ctx, x, graph::self_attention(ctx, norm(ctx, x, L.attn_norm_w), self_weights(L), mask, opt));
    // The norm weight travels with the feed-forward weights, so x is passed below without a norm
    // of its own, unlike in the attention line above.
    const graph::FeedForwardWeights ff{L.ffn_norm_w, nullptr, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b};
    x = graph::add_residual(ctx, x, graph::feed_forward(ctx, x, ff, graph::Activation::gelu_erf, graph::fused_linear));
    if (is_dump_layer(i, n_layers)) x = tap(x, "enc.block.%d.out", i);
  }
  x = tap(norm(ctx, x, w.enc_norm_w), "enc.final");
  // Marking the tensor as an output stops the allocator from reusing its memory before the caller
  // has read it.
  ggml_set_output(x);
  g->out = x;
  g->graph = graph::new_graph(ctx, 8192, "moonshine_streaming encoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, x);
}

void build_adapter_graph(AdapterGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                         const MoonshineStreamingHParams& hp, int T, const Tap& tap) {
  *g = AdapterGraph{};
  if (ctx == nullptr || T < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return;
  }
  // Without a projection the sum keeps the encoder's width, which the cross projections of the
  // decoder could not take.
  if (w.proj == nullptr && hp.enc.d_model != hp.dec.d_model) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
               hp.enc.d_model, hp.dec.d_model);
    return;
  }
  g->encoder_in = input(ctx, GGML_TYPE_F32, hp.enc.d_model, T, 1, 1, "adapter.encoder_in");
  // Positions are an input, so the caller decides where the count starts and a later piece of a
  // stream need not begin at 0.
  g->pos_ids = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "adapter.pos_ids");
  g->pos_emb = tap(ggml_get_rows(ctx, w.pos_emb, g->pos_ids), "adapter.pos_emb");
  // Positions are added at the encoder's width, before any projection to the decoder's.
  ggml_tensor* sum = ggml_add(ctx, g->encoder_in, g->pos_emb);
  if (w.proj != nullptr) sum = graph::q8_linear(ctx, sum, w.proj, nullptr);
  g->out = tap(set_name(ggml_cont(ctx, sum), "adapter.out"), "adapter.out");
  ggml_set_output(g->out);
  g->graph = graph::new_graph(ctx, 4096, "moonshine_streaming adapter");
  if (g->graph == nullptr) return;
  ggml_build_forward_expand(g->graph, g->pos_emb);
  ggml_build_forward_expand(g->graph, g->out);
}

// Computing this graph writes straight into the cache, so it has no output tensor to read back.
void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                          const MoonshineStreamingHParams& hp, const KvCache& kv, int T) {
  *g = CrossKvGraph{};
  if (ctx == nullptr || T < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return;
  }
  // Layers lie T rows apart in the cache, so with another length every layer after the first would
  // land in the wrong place.
  if (kv.k_cross == nullptr || kv.n_cross != T) return;
  const int64_t D = hp.dec.d_model;
  g->in = input(ctx, GGML_TYPE_F32, D, T, 1, 1, "dec.encoder_in_adapted");
  g->graph = graph::new_graph(ctx, 4096, "moonshine_streaming cross_kv");
  if (g->graph == nullptr) return;
  const graph::AttentionOptions opt = attention_options(decoder_dims(hp), false);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    graph::fill_cross_cache(ctx, g->graph, g->in, cross_weights(w.dec_layers[l]),
                            {kv.k_cross, kv.v_cross, T, int(l)}, opt);
}

// Projects n frames and leaves the keys and values as outputs for the caller, without touching the
// cache. A frame's projection does not depend on its neighbours, so new frames can be projected
// alone and joined to earlier ones before the commit.
void build_cross_kv_proj_graph(CrossKvProjGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                               const MoonshineStreamingHParams& hp, int n) {
  *g = CrossKvProjGraph{};
  if (ctx == nullptr || n < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n);
    return;
  }
  g->in = input(ctx, GGML_TYPE_F32, hp.dec.d_model, n, 1, 1, "dec.encoder_in_adapted.proj");
  g->graph = graph::new_graph(ctx, 4096, "moonshine_streaming cross_kv_proj");
  if (g->graph == nullptr) return;
  char name[48];
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayer& L = w.dec_layers[l];
    std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
    ggml_tensor* k = set_name(graph::q8_linear(ctx, g->in, L.cross_k_w, nullptr), name);
    std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
    ggml_tensor* v = set_name(graph::q8_linear(ctx, g->in, L.cross_v_w, nullptr), name);
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(g->graph, k);
    ggml_build_forward_expand(g->graph, v);
    g->k.push_back(k);
    g->v.push_back(v);
  }
}

// Second half of the split path: takes keys and values already projected for all T frames, one
// input of each per layer, and copies them into the cache.
void build_cross_kv_commit_graph(CrossKvCommitGraph* g, ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                 const KvCache& kv, int T) {
  *g = CrossKvCommitGraph{};
  const bool cache_ok = kv.k_cross != nullptr && kv.v_cross != nullptr;
  if (ctx == nullptr || T < 1 || !cache_ok) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T, cache_ok ? "ok" : "null");
    return;
  }
  if (kv.n_cross != T) return;
  g->graph = graph::new_graph(ctx, 4096, "moonshine_streaming cross_kv_commit");
  if (g->graph == nullptr) return;
  const int64_t D = hp.dec.d_model;
  char name[48];
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    for (int which = 0; which < 2; ++which) {
      std::snprintf(name, sizeof name, which == 0 ? "xkv.commit.k_in.%d" : "xkv.commit.v_in.%d", l);
      ggml_tensor* in = input(ctx, GGML_TYPE_F32, D, T, 1, 1, name);
      ggml_tensor* cache = which == 0 ? kv.k_cross : kv.v_cross;
      // Layer l starts at element l * D * T: with D = 4 and T = 10, layer 2 starts at 80. The
      // element size comes from the cache, which may be F16 while the input is F32; ggml_cpy
      // converts between them.
      ggml_tensor* dst = ggml_view_1d(ctx, cache, D * T, ggml_element_size(cache) * size_t(l) * size_t(D) * size_t(T));
      ggml_build_forward_expand(g->graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, in, D * T), dst));
      (which == 0 ? g->k_in : g->v_in).push_back(in);
    }
  }
}

// One product makes value and gate together, with the value in the first half. Swapping the halves
// would raise no shape error but gate with the wrong numbers.
ggml_tensor* swiglu_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L) {
  graph::GatedFeedForwardWeights ff;
  ff.gate_up_w = L.fc1_w, ff.gate_up_b = L.fc1_b, ff.halves = graph::GluHalves::value_first;
  ff.down_w = L.fc2_w, ff.down_b = L.fc2_b;
  return graph::gated_feed_forward(ctx, x, ff, graph::Glu::swiglu, graph::fused_linear);
}

// Decodes one token at position n_past, which is fixed into the graph, so every step needs a newly
// built one. The caller fills the token and its position, and either the log-probabilities or the
// argmax comes out.
void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                            const MoonshineStreamingHParams& hp, const KvCache& kv, int n_past, int T_cross,
                            bool argmax, bool flash, const Tap& stage_tap) {
  *g = DecoderKvGraph{};
  if (ctx == nullptr || T_cross < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), 1, T_cross);
    return;
  }
  const int n_kv = n_past + 1;
  // The new token takes slot n_past, so the last usable value is n_self - 1: a cache of 2048 slots
  // accepts n_past up to 2047.
  if (n_past < 0 || n_kv > kv.n_self) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_self);
    return;
  }
  if (kv.n_cross != T_cross || kv.k_self == nullptr) return;
  g->token_ids = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "dec.token_ids");
  g->pos_ids = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "dec.pos_ids");
  Tap tap = stage_tap;
  // Stages are kept at the first step alone, since later steps would produce them again under the
  // same names.
  tap.keep = stage_tap.keep && n_past == 0;
  ggml_tensor* emb = tap(ggml_get_rows(ctx, w.token_embd, g->token_ids), "dec.token_emb");
  ggml_tensor* x = tap(ggml_scale(ctx, emb, 1.0f), "dec.embed_sum");
  g->graph = graph::new_graph(ctx, 8192, "moonshine_streaming decoder_kv");
  if (g->graph == nullptr) return;
  const AttentionDims d = decoder_dims(hp);
  const graph::AttentionOptions opt = rotary_options(d, hp, g->pos_ids, flash);
  const graph::AttentionOptions cross_opt = attention_options(d, flash);
  const graph::KvWrite write{g->graph, n_past, nullptr};
  const int n_layers = int(w.dec_layers.size());
  for (int l = 0; l < n_layers; ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    x = decoder_layer(
        ctx, x, L,
        [&](ggml_tensor* h) {
          // No mask is needed: with a single new token, the first n_kv slots hold only its past
          // and itself.
          return graph::cached_self_attention(ctx, h, self_weights(L), {kv.k_self, kv.v_self, kv.n_self, l}, write,
                                              n_kv, nullptr, opt);
        },
        [&](ggml_tensor* h) {
          // The cache holds exactly T_cross frames of one utterance, so all are visible and the
          // mask is null.
          return graph::cached_cross_attention(ctx, h, cross_weights(L), {kv.k_cross, kv.v_cross, T_cross, l}, T_cross,
                                               nullptr, cross_opt);
        });
    if (is_dump_layer(l, n_layers)) x = tap(x, "dec.block.%d.out", l);
  }
  g->logits_raw = logits(ctx, x, w, tap);
  if (!argmax) {
    g->logits = tap(vocrin::graph::log_softmax(ctx, g->logits_raw), "dec.logits");
    ggml_set_output(g->logits);
    ggml_build_forward_expand(g->graph, g->logits);
    return;
  }
  // Choosing the token inside the graph spares reading back a score for the whole vocabulary. The
  // raw logits are still marked as output, so they stay readable beside it.
  ggml_set_output(g->logits_raw);
  g->argmax = set_name(ggml_argmax(ctx, g->logits_raw), "dec.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

// Treats the batch as one long sequence of T_max * n rows, so a single pass projects everything,
// padding included. With T_max = 10 and n = 3, layer 1 starts at row 30. The cache must have been
// made for the same T_max and n.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& hp, const KvCache& kv, int T_max, int n) {
  CrossKvGraph g;
  if (ctx == nullptr || T_max < 1 || n < 1 || kv.k_cross == nullptr || kv.n_cross != T_max || kv.n_batch != n)
    return g;
  const int64_t D = hp.dec.d_model;
  g.in = input(ctx, GGML_TYPE_F32, D, T_max, n, 1, "dec.encoder_out");
  g.graph = graph::new_graph(ctx, 8192, "moonshine_streaming cross_kv(batched)");
  if (g.graph == nullptr) return g;
  // Utterance b's rows follow b * T_max in each layer block, as they do in the input.
  ggml_tensor* rows = ggml_reshape_2d(ctx, g.in, D, int64_t(T_max) * n);
  const graph::AttentionOptions opt = attention_options(decoder_dims(hp), false);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    graph::fill_cross_cache(ctx, g.graph, rows, cross_weights(w.dec_layers[l]),
                            {kv.k_cross, kv.v_cross, int64_t(T_max) * n, int(l)}, opt);
  return g;
}

// Unlike the single step, slot, position and masks are all inputs here, so one graph serves
// successive tokens until the window W has to grow.
void build_step_graph_batched(BatchedStepGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                              const MoonshineStreamingHParams& hp, const KvCache& kv, int W, int T_max, int n,
                              bool flash) {
  *g = BatchedStepGraph{};
  if (ctx == nullptr || W < 1 || T_max < 1 || n < 1) return;
  if (!flash) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming step(batched): requires flash path");
    return;
  }
  // W may be smaller than the cache: attention then covers only the first W slots, which keeps
  // early steps cheap.
  if (W > kv.n_self || kv.n_cross != T_max || kv.n_batch != n || kv.k_self == nullptr) return;
  graph::batched_step_inputs(g, ctx, W, T_max, n);
  g->graph = graph::new_graph(ctx, 16384, "moonshine_streaming step(batched)");
  if (g->graph == nullptr) return;
  const AttentionDims d = decoder_dims(hp);
  const graph::AttentionOptions opt = rotary_options(d, hp, g->pos_ids, true);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g->token_ids);  // [D, n]
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    x = decoder_layer(
        ctx, x, L,
        [&](ggml_tensor* h) {
          // kv_idx says where the new keys and values go, and self_mask hides slots of the window
          // that are not yet written.
          return graph::batched_cached_self_attention(ctx, h, self_weights(L), {kv.k_self, kv.v_self, kv.n_self, l},
                                                      n, g->kv_idx, W, g->self_mask, opt);
        },
        [&](ggml_tensor* h) {
          return graph::batched_cached_cross_attention(ctx, h, cross_weights(L), {kv.k_cross, kv.v_cross, T_max, l},
                                                       n, T_max, g->cross_mask, opt);
        });
  }
  // Gives n token ids, one for each row of the batch, including rows whose utterance has already
  // ended.
  g->argmax = set_name(ggml_argmax(ctx, logits(ctx, x, w, Tap{})), "step.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

}  // namespace vocrin::moonshine_streaming
