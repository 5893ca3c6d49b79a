// The Voxtral realtime network: the causal encoder with its projector, the time conditioning of the
// decoder's feed-forward norms, and the decoder with those norms.
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/debug_dump.h"
#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/tap.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "ggml_ext/conv.h"
#include "ggml_ext/linear.h"
#include "ggml_ext/window_attention.h"
#include "voxtral_realtime/voxtral_realtime.h"

namespace vocrin::voxtral_realtime {
namespace {

ggml_tensor* keep(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  return debug::keep_for_dump(t);
}

// x [T, C] (time first) with `n` zero frames in front.
ggml_tensor* left_pad(ggml_context* ctx, ggml_tensor* x, int n) { return ggml_pad_ext(ctx, x, n, 0, 0, 0, 0, 0, 0, 0); }

// Input x is time first. The convolution has no padding of its own (padding 0, dilation 1), so the
// caller must put the left context in front: zeros in causal_front, cached frames in the chunk
// graph. The bias is reshaped to [1, C] so that it broadcasts over time.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  x = graph::conv1d(ctx, w, x, stride, 0, 1);
  return ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

// x [C, frames] (frames as rows) with `n` zero frames in front.
ggml_tensor* left_pad_rows(ggml_context* ctx, ggml_tensor* x, int n) {
  return ggml_pad_ext(ctx, x, 0, 0, n, 0, 0, 0, 0, 0);
}

// The causal front over mel [mels, frames]: [D, T]. Frames as rows through our convolution, whose
// output frames are patches of the packed product; else time first through the library's.
ggml_tensor* causal_front(ggml_context* ctx, ggml_tensor* mel, const Weights& w) {
  // Frames are rows here, so the padding goes on dimension 1. The time-first path below pads
  // dimension 0 instead.
  ggml_tensor* x = left_pad_rows(ctx, mel, 2);
  if (vocrin::ggml_ext::conv1d_unpadded_supported(x, w.conv0_w, w.conv0_b, 1)) {
    x = vocrin::ggml_ext::conv1d_unpadded(ctx, x, w.conv0_w, w.conv0_b, 1, vocrin::ggml_ext::Activation::gelu_erf);
    x = left_pad_rows(ctx, x, 1);
    // If the second convolution is not supported, control falls through and the library path
    // starts again from mel. The nodes of the first convolution are then unreachable from the
    // result and are not computed.
    if (vocrin::ggml_ext::conv1d_unpadded_supported(x, w.conv1_w, w.conv1_b, 2))
      return vocrin::ggml_ext::conv1d_unpadded(ctx, x, w.conv1_w, w.conv1_b, 2, vocrin::ggml_ext::Activation::gelu_erf);
  }
  // The library convolution wants time in dimension 0, and the transpose is a strided view, hence
  // the contiguous copy. The same is done in reverse at the end to give [D, T].
  x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [frames, mels]
  x = conv_gelu(ctx, left_pad(ctx, x, 2), w.conv0_w, w.conv0_b, 1);
  x = conv_gelu(ctx, left_pad(ctx, x, 1), w.conv1_w, w.conv1_b, 2);
  return ggml_cont(ctx, ggml_transpose(ctx, x));
}

}  // namespace

namespace {

// The encoder layer has no key bias, so that field keeps its default.
graph::AttentionWeights attention_of(const EncoderLayer& b) {
  graph::AttentionWeights a;
  a.q_w = b.q;
  a.q_b = b.q_b;
  a.k_w = b.k;
  a.v_w = b.v;
  a.v_b = b.v_b;
  a.out_w = b.out;
  a.out_b = b.out_b;
  return a;
}

// The encoder's products: our packed kernel (its residual fused) where it pays here.
graph::LinearFn product() { return graph::packed_product_pays() ? graph::fused_linear : graph::chosen_linear; }

// Our sliding-window kernel for weights in memory the CPU reads, with fused attention on;
// VOCRIN_NO_WINDOW_ATTENTION keeps the library's masked attention.
bool own_window_attention(const EncoderLayer& b, bool flash) {
  // Weights without a buffer or in device memory go to the masked attention. The null test has to
  // come before the host query, which needs a buffer.
  return flash && vocrin::env_override("VOCRIN_WINDOW_ATTENTION", "VOCRIN_NO_WINDOW_ATTENTION", true) &&
         b.q->buffer != nullptr && ggml_backend_buffer_is_host(b.q->buffer);
}

// Self-attention of x [D, T] over the causal window of W positions through our kernel: q, k and v
// from one product where the packed kernel takes them, rotated, then the output projection. Null
// when the kernel does not take the operands (nothing is left in the graph that matters).
ggml_tensor* window_self_attention(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& b,
                                   const graph::AttentionOptions& o, int64_t W) {
  // E is the total width over all heads, taken from the query weight. For example, E = 2048 and H
  // = 32 give hd = 64.
  const int64_t H = o.n_heads, E = b.q->ne[1], hd = E / H, T = x->ne[1];
  // The views below assume that q, k and v have one common width that divides evenly into heads.
  // Anything else, such as fewer key/value heads than query heads, returns null and the caller
  // builds the masked attention.
  if (H < 1 || E % H != 0 || b.k->ne[1] != E || b.v->ne[1] != E) return nullptr;
  ggml_tensor* qkv[3] = {nullptr, nullptr, nullptr};  // [hd, H, T]
  ggml_tensor* const ws[3] = {b.q, b.k, b.v};
  ggml_tensor* const bs[3] = {b.q_b, nullptr, b.v_b};
  // A null result here is not a failure: the loop then makes the three projections one by one.
  ggml_tensor* fused = o.project == graph::fused_linear ? vocrin::ggml_ext::linear3(ctx, x, ws, bs) : nullptr;
  for (int i = 0; i < 3; ++i) {
    if (fused != nullptr) {
      // Each row of the fused product holds q, k and v side by side, E values each, so view i
      // starts E * i elements in and steps from frame to frame by the full fused row. With E = 4
      // and H = 2, k occupies elements 4..7 of a row and its second head starts at element 6.
      const size_t es = ggml_element_size(fused);
      qkv[i] = ggml_view_3d(ctx, fused, hd, H, T, es * hd, fused->nb[1], es * E * i);
    } else {
      qkv[i] = ggml_reshape_3d(ctx, o.project(ctx, x, ws[i], bs[i]), hd, H, T);
    }
  }
  // Rotation comes before the permutes because ggml's rope expects the positions along dimension
  // 2, which is T in the [hd, H, T] layout. Values are not rotated.
  qkv[0] = graph::rope(ctx, qkv[0], o.rope);
  qkv[1] = graph::rope(ctx, qkv[1], o.rope);
  ggml_tensor* q = ggml_permute(ctx, qkv[0], 0, 2, 1, 3);  // [hd, T, H]
  ggml_tensor* k = ggml_permute(ctx, qkv[1], 0, 2, 1, 3);
  ggml_tensor* v = ggml_permute(ctx, qkv[2], 0, 2, 1, 3);
  if (!vocrin::ggml_ext::window_attention_supported(q, k, v, W)) return nullptr;
  // An unset scale falls back to the usual 1 / sqrt(hd), so hd = 64 gives 0.125.
  const float scale = o.scale > 0.0f ? o.scale : 1.0f / std::sqrt(float(hd));
  ggml_tensor* a = ggml_reshape_2d(ctx, vocrin::ggml_ext::window_attention(ctx, q, k, v, scale, W), E, T);
  return o.project(ctx, a, b.out, b.out_b);
}

// Pre-norm feed-forward block: x is normalised, passed through the SwiGLU layer and added back to
// the unnormalised x. Both the offline and the chunk encoder use it, so a change here affects
// both.
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& b, float eps) {
  graph::GatedFeedForwardWeights f;
  f.gate_w = b.gate;
  f.up_w = b.up;
  f.down_w = b.down;
  f.down_b = b.down_b;
  return graph::add_residual(
      ctx, x, graph::gated_feed_forward(ctx, graph::rms_norm(ctx, x, b.norm_ffn, eps), f, graph::Glu::swiglu, product()));
}

ggml_tensor* project(ggml_context* ctx, ggml_tensor* enc_out, const Weights& w, const Hparams& hp, int64_t T_proj) {
  const int64_t R = hp.proj.downsample_factor, D = hp.enc.d_model;
  ggml_tensor* x = ggml_cont(ctx, enc_out);
  // Trailing frames that do not fill a group of R are cut off, since the reshape below needs
  // exactly D * R * T_proj elements. With R = 4 and 10 frames, T_proj is 2, frames 0..7 are kept
  // and the last two dropped; the result is [4 D, 2].
  if (T_proj * R != x->ne[1]) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, T_proj * R, x->nb[1], 0));
  x = ggml_reshape_2d(ctx, x, D * R, T_proj);
  graph::FeedForwardWeights f{nullptr, nullptr, w.proj1, nullptr, w.proj2, nullptr};
  return graph::feed_forward(ctx, x, f, graph::Activation::gelu_erf, product());
}

}  // namespace

// Failure is reported through an EncoderGraph whose graph is null, so callers must test that field
// before using the rest.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 4) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  const auto& e = hp.enc;
  const int32_t R = hp.proj.downsample_factor;
  // T is the length after the stride-2 convolution with one padded frame, which equals
  // n_mel_frames / 2 rounded down. With R = 4, 100 mel frames give T = 50 and T_proj = 12; 5 mel
  // frames give T = 2 and T_proj = 0, which is rejected below.
  const int32_t T = (n_mel_frames - 2) / 2 + 1, T_proj = T / R;
  if (T_proj < 1) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
    return g;
  }
  g.T_enc = T;
  g.T_proj = T_proj;
  g.mel = graph::input(ctx, GGML_TYPE_F32, e.num_mel_bins, n_mel_frames, "enc.mel.in");
  g.positions = graph::input(ctx, GGML_TYPE_I32, T, 1, "enc.positions");
  // The mask only where a layer takes the library's attention.
  auto mask = [&] {
    // One T x T mask is shared by the layers that need it; at T = 1500 it takes 4.5 MB. If no
    // layer asks for it, g.mask stays null, so code that fills the inputs must check it first.
    if (g.mask == nullptr) g.mask = graph::input(ctx, GGML_TYPE_F16, T, T, "enc.attn_mask");
    return g.mask;
  };

  // Causal front: two frames of left padding before the first convolution, one before the second.
  ggml_tensor* x = causal_front(ctx, g.mel, w);  // [D, T]
  g.embedder = keep(x, "enc.embedder.out");

  graph::AttentionOptions o;
  o.n_heads = e.n_heads;
  o.flash = flash;
  o.rope.pos = ggml_reshape_1d(ctx, g.positions, T);
  o.rope.n_rot = e.head_dim;
  o.rope.style = graph::RopeStyle::half_split;
  o.rope.theta = e.rope_theta;
  o.rope.n_ctx_orig = e.max_position_embeddings;
  o.project = product();
  // ggml copies a name into the tensor, so one buffer can be reused for all layers.
  char name[48];
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const EncoderLayer& b = w.enc_layers[l];
    ggml_tensor* h = graph::rms_norm(ctx, x, b.norm_attn, e.rms_norm_eps);
    // The choice is made per layer, as it depends on where that layer's weights live. A null
    // result from the kernel also leads to the masked attention.
    ggml_tensor* a = own_window_attention(b, flash) ? window_self_attention(ctx, h, b, o, e.sliding_window) : nullptr;
    if (a == nullptr) a = graph::self_attention(ctx, h, attention_of(b), mask(), o);
    x = graph::add_residual(ctx, x, a);
    x = encoder_ffn(ctx, x, b, e.rms_norm_eps);
    std::snprintf(name, sizeof name, "enc.block.%d.out", int(l));
    g.blocks.push_back(keep(x, name));
  }
  g.enc_out = keep(graph::rms_norm(ctx, x, w.final_norm, e.rms_norm_eps), "enc.out");

  // Projector: R consecutive frames side by side per audio token; trailing frames dropped.
  x = project(ctx, g.enc_out, w, hp, T_proj);
  g.proj_out = keep(x, "proj.out");
  // Marking it as output keeps the graph allocator from reusing its memory before the caller has
  // read it.
  ggml_set_output(g.proj_out);
  g.graph = graph::new_graph(ctx, 8192, "voxtral_realtime encoder");
  if (g.graph == nullptr) return EncoderGraph{};
  ggml_build_forward_expand(g.graph, g.proj_out);
  // Kept tensors are expanded too, so that they are computed even if the projector output does not
  // depend on them. Nodes already in the graph are not added twice.
  ggml_build_forward_expand(g.graph, g.embedder);
  ggml_build_forward_expand(g.graph, g.enc_out);
  for (ggml_tensor* t : g.blocks) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Streaming counterpart of causal_front: the zero padding is replaced by frames cached from the
// previous chunk, so consecutive chunks join without a seam. With both caches zero it computes the
// start of a clip. J = 8 new mel frames become 10 with the cache, 8 after the first convolution, 9
// with its cached frame and 4 after the second.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_new_mel) {
  EmbedderChunkGraph g;
  // An even count keeps the stride-2 convolution in phase between chunks. With 7 frames the second
  // convolution would see 8, use the first 7 and leave the last one out of step with the single
  // cached frame.
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return g;
  }
  const int64_t M = hp.enc.num_mel_bins, D = hp.enc.d_model;
  g.mel = graph::input(ctx, GGML_TYPE_F32, M, n_new_mel, "enc.mel.chunk.in");
  g.conv0_cache = graph::input(ctx, GGML_TYPE_F32, M, 2, "enc.conv0.cache");
  g.conv1_cache = graph::input(ctx, GGML_TYPE_F32, D, 1, "enc.conv1.cache");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel, 1)));  // [J + 2, M]
  x = conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);                                                    // [J, D]
  // The last first-convolution frame, at time index n_new_mel - 1, turned into the [D, 1] shape of
  // conv1_cache. The caller must read it back and supply it with the next chunk. The context of
  // the first convolution needs no such output, being the last two mel frames.
  g.conv1_next = ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, x, 1, D, x->nb[1], x->nb[0] * size_t(n_new_mel - 1))));
  ggml_set_name(g.conv1_next, "enc.conv1.cache.next");
  ggml_set_output(g.conv1_next);
  x = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache)), x, 0);  // [J + 1, D]
  x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);
  g.out = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, J / 2]
  ggml_set_name(g.out, "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 2048, "voxtral_realtime embedder chunk");
  if (g.graph == nullptr) return EmbedderChunkGraph{};
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.conv1_next);
  return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            const causal_lm::KvCache& cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_len, bool flash) {
  EncoderChunkGraph g;
  const int32_t R = hp.proj.downsample_factor;
  // The new frames must fill whole groups of R, so the projector drops none, and their slots must
  // lie inside both the cache and the range read. For example, n_new = 8 at write_slot = 100 needs
  // read_len and n_ctx of at least 108.
  if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || n_new % R != 0 || cache.n_ctx < read_len ||
      cache.n_ctx < n_new + write_slot || read_len < n_new + write_slot || cache.k == nullptr) {
    log_printf(VOCRIN_LOG_ERROR,
               "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)", n_new,
               write_slot, 0, read_len, cache.n_ctx);
    return g;
  }
  const auto& e = hp.enc;
  g.embed = graph::input(ctx, GGML_TYPE_F32, e.d_model, n_new, "enc.chunk.embed_in");
  // Positions are an input separate from write_slot, so a frame's rotary position may differ from
  // its cache slot.
  g.positions = graph::input(ctx, GGML_TYPE_I32, n_new, 1, "enc.chunk.positions");
  g.mask = graph::input(ctx, GGML_TYPE_F16, read_len, n_new, "enc.chunk.mask");
  // The graph is created before the layers because the cache write description below carries it
  // into each attention block.
  g.graph = graph::new_graph(ctx, 8192, "voxtral_realtime enc-chunk");
  if (g.graph == nullptr) return EncoderChunkGraph{};
  graph::AttentionOptions o;
  o.n_heads = e.n_heads;
  o.flash = flash;
  o.rope.pos = ggml_reshape_1d(ctx, g.positions, n_new);
  o.rope.n_rot = e.head_dim;
  o.rope.style = graph::RopeStyle::half_split;
  o.rope.theta = e.rope_theta;
  o.rope.n_ctx_orig = e.max_position_embeddings;
  o.project = product();
  graph::KvWrite write;
  write.gf = g.graph;
  write.at = write_slot;
  ggml_tensor* x = g.embed;
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const EncoderLayer& b = w.enc_layers[l];
    graph::KvLayer kv{cache.k, cache.v, cache.n_ctx, int(l)};
    x = graph::add_residual(ctx, x,
                            graph::cached_self_attention(ctx, graph::rms_norm(ctx, x, b.norm_attn, e.rms_norm_eps), attention_of(b),
                                                                         kv, write, read_len, g.mask, o));
    x = encoder_ffn(ctx, x, b, e.rms_norm_eps);
  }
  g.enc_out = graph::rms_norm(ctx, x, w.final_norm, e.rms_norm_eps);
  ggml_set_name(g.enc_out, "enc.chunk.enc_out");
  g.proj_out = project(ctx, g.enc_out, w, hp, n_new / R);
  ggml_set_name(g.proj_out, "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(g.graph, g.proj_out);
  return g;
}

void sliding_window_mask(ggml_fp16_t* out, int32_t T, int32_t W) {
  // The mask is added to the attention scores, so 0 leaves a score as it is and minus infinity
  // gives it zero weight after the softmax.
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  // Row i is the query and starts at i * T, matching a tensor with keys in dimension 0. With T = 4
  // and W = 2, row 3 opens keys 2 and 3, and row 0 opens key 0. The caller provides room for T * T
  // entries.
  for (int32_t i = 0; i < T; ++i)
    for (int32_t j = 0; j < T; ++j) out[size_t(i) * size_t(T) + size_t(j)] = j <= i && i - j < W ? zero : off;
}

std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t H, int32_t n) {
  std::vector<float> t(size_t(std::max(H, 0)), 0.0f);
  const size_t half = inv_freq.size();
  // Stops at the first sine that would not fit, so cosines and sines stay paired. Frequencies {1,
  // 0.1} with H = 6 and n = 2 give cos 2, cos 0.2, sin 2, sin 0.2, 0, 0.
  for (size_t i = 0; i < half && half + i < t.size(); ++i) {
    const double a = double(n) * double(inv_freq[i]);
    t[i] = float(std::cos(a));
    t[half + i] = float(std::sin(a));
  }
  return t;
}

// Evaluates the time-conditioning MLP of all decoder layers once per delay count and stores the
// finished norm weights in the session, so decoder steps pay nothing extra for the conditioning.
vocrin_status compute_ada_scales(Session* s, const Model* m, int32_t n) {
  if (s->ada != nullptr && s->ada_delay == n) return VOCRIN_STATUS_OK;
  const Hparams& hp = m->hparams;
  const int32_t H = hp.dec.hidden_size, L = hp.dec.n_layers;
  const Weights& w = m->weights;
  std::vector<float> freqs(size_t(ggml_nelements(w.inv_freq)));
  ggml_backend_tensor_get(w.inv_freq, freqs.data(), 0, freqs.size() * sizeof(float));
  const std::vector<float> t = time_embedding(freqs, H, n);

  // Freeing the old tensor invalidates views that conditioned_decoder made from it, so graphs
  // holding such views must not run afterwards. The session fields are cleared before anything new
  // is allocated, so a failure further down leaves ada null and the next call starts over.
  if (s->ada_buffer != nullptr) ggml_backend_buffer_free(s->ada_buffer);
  if (s->ada_ctx != nullptr) ggml_free(s->ada_ctx);
  s->ada_buffer = nullptr;
  s->ada = nullptr;
  s->ada_delay = -1;
  // The context is created without data memory and holds just the tensor's description; the data
  // is allocated on the primary backend below.
  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  s->ada_ctx = ggml_init(ip);
  if (s->ada_ctx == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_tensor* ada = ggml_new_tensor_2d(s->ada_ctx, GGML_TYPE_F32, H, L);
  ggml_set_name(ada, "ada.scale_all");
  s->ada_buffer = ggml_backend_alloc_ctx_tensors(s->ada_ctx, m->placement.primary);
  if (s->ada_buffer == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;

  // a_L(n) for every layer in one graph.
  ggml_tensor* t_in = nullptr;
  // Both tensors are assigned inside step.build and used later by step.inputs and the readback, so
  // they are declared outside the lambdas and captured by reference.
  ggml_tensor* all = nullptr;
  graph::GraphStep step;
  step.ctx_bytes = 16 * 1024 * 1024;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    t_in = graph::input(ctx, GGML_TYPE_F32, H, 1, "ada.t");
    all = nullptr;
    for (const DecoderLayer& l : w.dec_layers) {
      ggml_tensor* a = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, t_in, l.ada1, nullptr)), l.ada2, nullptr);
      a = ggml_reshape_2d(ctx, a, H, 1);
      // Rows are appended in layer order, so row l of the [H, L] result belongs to decoder layer
      // l. The loop after the run and conditioned_decoder rely on that order.
      all = all == nullptr ? a : ggml_concat(ctx, all, a, 1);
    }
    ggml_set_name(all, "ada.a_all");
    ggml_set_output(all);
    gf = graph::new_graph(ctx, 16384, "voxtral_realtime ada");
    if (gf == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
    ggml_build_forward_expand(gf, all);
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] { ggml_backend_tensor_set(t_in, t.data(), 0, t.size() * sizeof(float)); };
  step.messages = {"voxtral_realtime: ada-scale compute context allocation failed — out of memory.", nullptr,
                   "voxtral_realtime: ada-scale graph allocation failed — out of memory.", nullptr};
  if (vocrin_status st = graph::run_step(s, step, nullptr); st != VOCRIN_STATUS_OK) return st;
  std::vector<float> rows(size_t(H) * size_t(L)), norm_ffn(static_cast<size_t>(H));
  ggml_backend_tensor_get(all, rows.data(), 0, rows.size() * sizeof(float));
  for (int32_t l = 0; l < L; ++l) {
    ggml_backend_tensor_get(w.dec_layers[size_t(l)].ffn_norm, norm_ffn.data(), 0, norm_ffn.size() * sizeof(float));
    for (int32_t i = 0; i < H; ++i) {
      float& v = rows[size_t(l) * size_t(H) + size_t(i)];
      // Folding the factor into the norm weight works because the norm multiplies by that weight
      // anyway. A conditioning value of 0.25 and a norm weight of 0.8 give 1.0.
      v = (1.0f + v) * norm_ffn[size_t(i)];
    }
  }
  ggml_backend_tensor_set(ada, rows.data(), 0, rows.size() * sizeof(float));
  // The tensor and its delay count are published last, after the upload, so the early return at
  // the top cannot pick up unfinished rows.
  s->ada = ada;
  s->ada_delay = n;
  return VOCRIN_STATUS_OK;
}

causal_lm::Decoder conditioned_decoder(ggml_context* ctx, const Session* s, const Model* m) {
  causal_lm::Decoder d = m->dec;
  // Without computed scales the decoder keeps the feed-forward norms from the file, so
  // compute_ada_scales has to succeed first for the conditioning to take effect.
  if (s->ada == nullptr) return d;
  for (size_t l = 0; l < d.layers.size(); ++l)
    d.layers[l].ffn_norm = ggml_view_1d(ctx, s->ada, s->ada->ne[0], s->ada->nb[1] * l);
  // The views point into the session's ada tensor, at byte offset nb[1] * l for layer l: with H =
  // 3072 floats, layer 2 starts at 24576. The decoder is therefore usable while both ctx and that
  // tensor live.
  return d;
}

}  // namespace vocrin::voxtral_realtime
