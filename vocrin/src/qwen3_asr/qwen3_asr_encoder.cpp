// The Qwen3-ASR audio encoder: mel chunks through three stride-2 convolutions, sinusoidal
// positions restarting in each chunk, pre-norm transformer blocks over the whole utterance, the
// post norm and the two-layer projector.
#include <cmath>
#include <cstring>

#include "core/graph/tap.h"
#include "ggml_ext/conv2d.h"
#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {
namespace {

// Turns the PCM of one utterance into projected audio rows, and builds the graphs that do so for
// one utterance or a batch. In encode the mel frames are computed first, plan_chunks fixes every
// size from their count, and the graph is built from that plan. Only when its tensors exist are
// the packed mel and the position table copied in. The single graph trims the tokens of the padded
// last chunk and needs no mask, while the batched graph keeps a fixed length per utterance and
// takes a mask. Both share the convolutions, the blocks and the projector.
constexpr size_t kMiB = 1024 * 1024;
// Capacity of the graph, not its size: the nodes of every encoder layer together must fit.
constexpr size_t kEncoderNodes = 8192;

// Output length of one convolution with kernel 3, stride 2 and padding 1. Three in a row take 100
// frames to 50, 25 and 13.
int32_t halve(int32_t n) { return (n + 1) / 2; }

// The encoder's products: our packed kernel (its GELU and residual fused) where it pays here.
graph::LinearFn product() { return graph::packed_product_pays() ? graph::fused_linear : graph::chosen_linear; }

// Three 3x3 stride-2 convolutions with exact GELU over x [time, freq, 1, chunks], as
// [F3, C, time, chunks] (frequency fastest within a channel). Channel-last images through our
// kernels where they take the weights; else the library's convolutions.
ggml_tensor* conv_front(ggml_context* ctx, ggml_tensor* x, const Weights& w) {
  ggml_tensor* const ks[3] = {w.conv0_w, w.conv1_w, w.conv2_w};
  ggml_tensor* const bs[3] = {w.conv0_b, w.conv1_b, w.conv2_b};
  // Each kernel is asked separately whether it takes its weights. If a later one refuses, x is
  // still the raw mel, so the loop below starts again from the first convolution. The nodes
  // already made are not reachable from the output and so are never computed.
  if (ggml_ext::conv2d_k3s2_first_supported(x, ks[0], bs[0])) {
    ggml_tensor* y = ggml_ext::conv2d_k3s2_first(ctx, x, ks[0], bs[0]);  // [C, time, freq, chunks]
    if (ggml_ext::conv2d_k3s2_supported(y, ks[1], bs[1])) {
      y = ggml_ext::conv2d_k3s2(ctx, y, ks[1], bs[1]);
      if (ggml_ext::conv2d_k3s2_supported(y, ks[2], bs[2]))
        return ggml_cont(ctx, ggml_permute(ctx, ggml_ext::conv2d_k3s2(ctx, y, ks[2], bs[2]), 1, 2, 0, 3));
    }
  }
  for (int i = 0; i < 3; ++i) {
    // Stride 2, padding 1, dilation 1 on both axes. This must match halve(), from which
    // plan_chunks predicts the token count.
    x = ggml_conv_2d_direct(ctx, ks[i], x, 2, 2, 1, 1, 1, 1);
    // The bias has one value per channel, and the channel is the third axis here, so [1, 1, C, 1]
    // broadcasts over time, frequency and chunks.
    x = ggml_add(ctx, x, ggml_reshape_4d(ctx, bs[i], 1, 1, bs[i]->ne[0], 1));
    x = ggml_gelu_erf(ctx, x);
  }
  // From [time, freq, C, chunks] to the same layout as the branch above. The copy makes the
  // permuted tensor contiguous, which the reshape in conv_out requires.
  return ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
}

// [F3, C, time, chunks] -> [C x F3, time, chunks], then the output projection (one product over
// the frames of all chunks).
ggml_tensor* conv_out(ggml_context* ctx, ggml_tensor* x, const Weights& w) {
  const int64_t F3 = x->ne[0], C = x->ne[1], T = x->ne[2], N = x->ne[3];
  // Frequency and channel merge into one row per frame, frequency running fastest. The projection
  // weights depend on that order, so another permutation in conv_front would keep the shape but
  // mix up the features.
  x = product()(ctx, ggml_reshape_2d(ctx, x, F3 * C, T * N), w.conv_out_w, nullptr);
  return ggml_reshape_3d(ctx, x, x->ne[0], T, N);
}

// The blocks, the post norm and the projector over x [d, T, B].
ggml_tensor* encoder_stack(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const Weights& w,
                           const HParams& hp, bool flash) {
  // The blocks keep the shape [d, T, B], so each one feeds the next directly.
  for (const auto& b : w.enc_blocks) x = encoder_block(ctx, x, mask, b, hp.enc.d_model, hp.enc.n_heads, flash);
  const int64_t T = x->ne[1], B = x->ne[2];
  x = graph::layer_norm(ctx, ggml_reshape_2d(ctx, x, x->ne[0], T * B), w.ln_post_w, w.ln_post_b, 1e-5f);
  // The projector reuses the feed-forward block with null norm weights, since the post norm has
  // just been applied, and without a residual. Its output width may therefore differ from d_model.
  graph::FeedForwardWeights f{nullptr, nullptr, w.proj1_w, w.proj1_b, w.proj2_w, w.proj2_b};
  x = graph::feed_forward(ctx, x, f, graph::Activation::gelu_erf, product());
  return ggml_reshape_3d(ctx, x, x->ne[0], T, B);
}

using graph::input;

}  // namespace

ChunkPlan plan_chunks(int32_t n_frames, const HParams& hp) {
  ChunkPlan p;
  p.n_frames = n_frames;
  p.chunk_len = 2 * hp.enc.n_window;
  // Without frames n_chunks stays 0, which the graph builder and encode both test for. It also
  // keeps the division below from meaning a zero chunk_len.
  if (n_frames <= 0 || hp.enc.n_window <= 0) return p;
  p.n_chunks = (n_frames + p.chunk_len - 1) / p.chunk_len;
  // The last chunk holds what the full ones leave, from 1 to chunk_len frames. With n_window 50,
  // 250 frames give 3 chunks of 100 and a last_len of 50.
  p.last_len = n_frames - (p.n_chunks - 1) * p.chunk_len;
  // The same as halving chunk_len three times, as the first halving of 2 * n_window is exact. For
  // n_window 50 that is 13 tokens.
  p.per_chunk_tokens = ((hp.enc.n_window + 1) / 2 + 1) / 2;
  p.last_tokens = halve(halve(halve(p.last_len)));
  p.padded_tokens = p.n_chunks * p.per_chunk_tokens;
  // Only the last chunk can fall short. In the example its 50 frames give 25, 13, then 7 tokens,
  // so n_tokens is 7 + 2 * 13 = 33 against 39 padded ones.
  p.n_tokens = p.last_tokens + (p.n_chunks - 1) * p.per_chunk_tokens;
  return p;
}

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkPlan& plan,
                     std::vector<float>* out) {
  const size_t L = size_t(plan.chunk_len);
  // Zeroing first provides the padding: frames after the last real one in a short chunk are never
  // written below.
  out->assign(size_t(plan.n_chunks) * size_t(n_mels) * L, 0.0f);
  for (int32_t k = 0; k < plan.n_chunks; ++k) {
    const int32_t from = k * plan.chunk_len;
    // The second bound keeps the copy inside the mel rows even if the plan was made for more
    // frames than n_frames. A chunk that starts past the end gives n <= 0 and stays zero.
    const int32_t n = std::min(k + 1 == plan.n_chunks ? plan.last_len : plan.chunk_len, n_frames - from);
    for (int32_t m = 0; m < n_mels && n > 0; ++m)
      std::memcpy(out->data() + (size_t(k) * size_t(n_mels) + size_t(m)) * L,
                  mel + size_t(m) * size_t(n_frames) + size_t(from), size_t(n) * sizeof(float));
  }
}

std::vector<float> position_table(int32_t width, int32_t rows, float max_timescale) {
  std::vector<float> t(size_t(std::max(width, 0)) * size_t(std::max(rows, 0)), 0.0f);
  // An odd width cannot be split into equal sine and cosine halves, so the table is returned as
  // zeros.
  if (width < 1 || rows < 1 || width % 2 != 0) return t;
  const int32_t half = width / 2;
  // The rates fall geometrically from 1 to 1 / max_timescale. Width 4 gives rates 1 and 0.0001, so
  // row 1 is sin(1), sin(0.0001), cos(1), cos(0.0001). A half of 1 would divide by zero, hence the
  // separate case.
  const double inc = half > 1 ? std::log(double(max_timescale)) / double(half - 1) : 0.0;
  for (int32_t p = 0; p < rows; ++p)
    for (int32_t j = 0; j < half; ++j) {
      const double a = double(p) * std::exp(-inc * double(j));
      t[size_t(p) * size_t(width) + size_t(j)] = float(std::sin(a));
      t[size_t(p) * size_t(width) + size_t(half + j)] = float(std::cos(a));
    }
  return t;
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlockWeights& w,
                           int64_t d, int64_t heads, bool flash) {
  // B comes from the element count, so a 2-D x counts as a batch of one.
  const int64_t T = x->ne[1], B = ggml_nelements(x) / (d * T), hd = d / heads;
  // The products take the frames of all utterances as one matrix of rows.
  ggml_tensor* rows = ggml_reshape_2d(ctx, x, d, T * B);
  // Normalized once here because query, key and value share it. The feed-forward part gets its
  // norm weights through f instead, and both residuals add to the rows before normalization.
  ggml_tensor* h = graph::layer_norm(ctx, rows, w.attn_norm_w, w.attn_norm_b, 1e-5f);
  auto split = [&](ggml_tensor* y) {  // [d, T * B] -> [hd, T, heads, B]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, heads, T, B), 0, 2, 1, 3);
  };
  ggml_tensor* q = split(product()(ctx, h, w.q_w, w.q_b));
  ggml_tensor* k = split(product()(ctx, h, w.k_w, w.k_b));
  ggml_tensor* v = split(product()(ctx, h, w.v_w, w.v_b));
  graph::AttentionOptions o;
  o.n_heads = heads;
  o.flash = flash;
  ggml_tensor* a = graph::attend(ctx, q, k, v, mask, o);  // [d, T * B]
  rows = graph::add_residual(ctx, rows, product()(ctx, a, w.out_w, w.out_b));
  graph::FeedForwardWeights f{w.ffn_norm_w, w.ffn_norm_b, w.fc1_w, w.fc1_b, w.fc2_w, w.fc2_b};
  rows = graph::add_residual(ctx, rows, graph::feed_forward(ctx, rows, f, graph::Activation::gelu_erf, product()));
  return ggml_reshape_3d(ctx, rows, d, T, B);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const ChunkPlan& plan,
                                 ggml_type mask_type) {
  EncoderGraph g;
  if (ctx == nullptr || plan.n_chunks < 1) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
               plan.n_chunks);
    return g;
  }
  const int64_t d = hp.enc.d_model, T = plan.n_tokens;
  g.mel = input(ctx, GGML_TYPE_F32, plan.chunk_len, hp.enc.num_mel_bins, 1, plan.n_chunks, "enc.mel_in");
  g.pos = input(ctx, GGML_TYPE_F32, d, plan.per_chunk_tokens, 1, 1, "enc.pos_emb.in");
  ggml_tensor* x = conv_front(ctx, g.mel, w);
  // Checked before the addition below, because ggml aborts on shapes that do not broadcast, while
  // this returns a graph with a null out that the caller can report.
  if (x->ne[2] != plan.per_chunk_tokens) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
               static_cast<long long>(x->ne[2]), static_cast<long long>(plan.per_chunk_tokens));
    return g;
  }
  x = ggml_add(ctx, conv_out(ctx, x, w), g.pos);  // positions restart in each chunk
  x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), d, plan.padded_tokens);
  // Padding sits only at the end of the last chunk, so keeping the first T rows removes just its
  // tokens, 39 to 33 in the example of plan_chunks. This is what lets attention run without a
  // mask.
  if (T < plan.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, T, x->nb[1], 0));
  // One utterance attends to all of itself: no mask, so that our attention kernel takes it.
  g.out = encoder_stack(ctx, x, nullptr, w, hp, mask_type == GGML_TYPE_F16);
  ggml_set_name(g.out, "enc.proj.out");
  g.graph = graph::new_graph(ctx, kEncoderNodes, "qwen3_asr encoder");
  if (g.graph == nullptr) return g;
  // Marked as output so that the allocator does not reuse its memory before the result is read.
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                         int32_t n_chunks_max, int32_t n_batch, ggml_type mask_type) {
  EncoderGraph g;
  if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
               n_chunks_max, n_batch);
    return g;
  }
  const int64_t d = hp.enc.d_model, per = ((hp.enc.n_window + 1) / 2 + 1) / 2, N = n_chunks_max, B = n_batch;
  // Every utterance takes the same number of tokens, so nothing is trimmed here. Rows past an
  // utterance's own n_tokens are in the output too, and the mask has to keep them out of
  // attention.
  g.L = int32_t(per * N);
  g.mel = input(ctx, GGML_TYPE_F32, 2 * hp.enc.n_window, hp.enc.num_mel_bins, 1, B * N, "enc.mel_in");
  g.pos = input(ctx, GGML_TYPE_F32, d, per, 1, 1, "enc.pos_emb.in");
  // One L x L mask per utterance, with size 1 on the head axis so that it applies to all heads.
  g.mask = input(ctx, mask_type, g.L, g.L, 1, B, "enc.attn_mask.in");
  ggml_tensor* x = conv_front(ctx, g.mel, w);
  if (x->ne[2] != per) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
               static_cast<long long>(x->ne[2]), static_cast<long long>(per));
    return g;
  }
  x = ggml_add(ctx, conv_out(ctx, x, w), g.pos);
  // Chunks of one utterance must be adjacent in the mel input. With 3 chunks of 13 tokens, L is 39
  // and utterance 1 starts at chunk 3.
  x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), d, g.L, B);
  g.out = encoder_stack(ctx, x, g.mask, w, hp, mask_type == GGML_TYPE_F16);
  ggml_set_name(g.out, "enc.proj.out");
  g.graph = graph::new_graph(ctx, kEncoderNodes, "qwen3_asr encoder(batched)");
  if (g.graph == nullptr) return g;
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

vocrin_status encode(QwenAsrSession* s, const QwenAsrModel* m, const float* pcm, int32_t n, int32_t* T_enc) {
  if (m->mel == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const HParams& hp = m->hparams;
  graph::Lap lap;
  int32_t n_mels = 0, n_frames = 0;
  if (vocrin_status st = m->mel->compute(pcm, n, s->mel, &n_mels, &n_frames, s->n_threads); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] = lap();
  const ChunkPlan plan = plan_chunks(n_frames, hp);
  if (plan.n_chunks < 1) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const ggml_type mask_type = s->encoder_use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32;
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  // Fills eg by reference. The inputs step and the code after run_step use those tensors, so the
  // build has to come first.
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph(ctx, m->weights, hp, plan, mask_type);
    if (eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    std::vector<float> packed;
    pack_mel_chunks(s->mel.data(), n_mels, n_frames, plan, &packed);
    // The sizes agree because validate_hparams requires num_mel_bins to equal the front end's
    // num_mels.
    ggml_backend_tensor_set(eg.mel, packed.data(), 0, packed.size() * sizeof(float));
    const std::vector<float> pos = position_table(hp.enc.d_model, plan.per_chunk_tokens);
    ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(float));
  };
  step.messages = {"qwen3_asr run: ggml_init for compute_ctx failed", "qwen3_asr run: ggml_backend_sched_new failed",
                   "qwen3_asr run: encoder graph allocation failed — out of memory.",
                   "qwen3_asr run: encoder graph compute failed (%d)"};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = t.compute_us;
  *T_enc = int32_t(eg.out->ne[1]);
  // Token t starts at t * ne[0], where ne[0] is the projector's width. *T_enc and enc_out are set
  // only once the compute has succeeded.
  s->enc_out.resize(size_t(eg.out->ne[0]) * size_t(*T_enc));
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::qwen3_asr
