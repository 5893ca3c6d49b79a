// The MOSS audio path: fixed windows of samples through the mel front end and the encoder, the
// frames that carry audio kept, then the adaptor merging consecutive frames into audio tokens.
#include <algorithm>
#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "moss/moss.h"

namespace vocrin::moss {
namespace {

// Turns PCM samples into audio embeddings for the decoder. encode cuts the input into windows,
// sends them one by one through the mel front end and a freshly built encoder graph, and appends
// the frames that cover real samples to one buffer. After the last window a single adaptor graph
// runs over that buffer; its result lands in the session's audio vector and the row count in *A.
// The graph builders report failure by returning an EncoderGraph without a graph, which encode
// turns into a status.
constexpr size_t kMiB = 1024 * 1024;

// Pre-norm stack over x of shape [d, T]: a block adds its attention result to x, then adds the
// feed-forward result to that sum, leaving the shape unchanged. Needs d divisible by H, which
// validate_hparams checks at load.
ggml_tensor* encoder_blocks(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp, bool flash) {
  const int64_t d = hp.enc.d_model, H = hp.enc.n_heads, hd = d / H, T = x->ne[1];
  graph::AttentionOptions o;
  o.n_heads = H;
  o.flash = flash;
  // Cuts the width into heads, [d, T] to [hd, H, T], then swaps the last two axes to [hd, T, H].
  // With d = 1024 and H = 16, hd is 64.
  auto split = [&](ggml_tensor* y) { return ggml_permute(ctx, ggml_reshape_3d(ctx, y, hd, H, T), 0, 2, 1, 3); };
  for (const audio_encoder::BlockWeights& b : w.enc_blocks) {
    ggml_tensor* a = graph::layer_norm(ctx, x, b.attn_norm_w, b.attn_norm_b);
    ggml_tensor* q = split(graph::linear(ctx, a, b.q_w, b.q_b));
    ggml_tensor* k = split(graph::linear(ctx, a, b.k_w, nullptr));
    ggml_tensor* v = split(graph::linear(ctx, a, b.v_w, b.v_b));
    ggml_tensor* att = ggml_reshape_2d(ctx, graph::attend(ctx, q, k, v, nullptr, o), d, T);
    x = ggml_add(ctx, x, graph::linear(ctx, att, b.out_w, b.out_b));
    graph::FeedForwardWeights f{b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b};
    x = ggml_add(ctx, x, graph::feed_forward(ctx, x, f, graph::Activation::gelu_erf));
  }
  return x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t M, bool flash) {
  EncoderGraph g;
  // M must be even because the second convolution halves the time axis: 3000 mel frames give T =
  // 1500.
  if (M < 1 || M % 2 != 0) {
    log_printf(VOCRIN_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", M);
    return g;
  }
  const int64_t d = hp.enc.d_model, T = M / 2;
  // The positional view below takes the first T rows of pos_emb, so a larger T would reach past
  // the table.
  if (T > hp.enc.max_source_positions) {
    log_printf(VOCRIN_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", int(T),
               hp.enc.max_source_positions);
    return g;
  }
  g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, hp.enc.num_mel_bins);
  ggml_set_name(g.in, "enc.mel.in");
  ggml_set_input(g.in);
  ggml_tensor* x = graph::conv1d(ctx, w.conv0_w, g.in, 1, 1, 1);
  // Time is axis 0 here, so the bias is reshaped to [1, d] to broadcast along it.
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, d)));
  x = graph::conv1d(ctx, w.conv1_w, x, 2, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, d)));
  // The blocks want the width on axis 0. ggml_transpose changes just the view, so ggml_cont writes
  // the values out contiguously.
  x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));  // [d, T]
  x = ggml_add(ctx, x, ggml_view_2d(ctx, w.pos_emb, d, T, w.pos_emb->nb[1], 0));
  ggml_set_name(x, "enc.pos_add.out");
  x = encoder_blocks(ctx, x, w, hp, flash);
  g.out = graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  ggml_set_name(g.out, "enc.ln_post.out");
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 8192, "moss encoder");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

EncoderGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T_trim) {
  EncoderGraph g;
  const int32_t k = hp.audio_merge_size;
  if (T_trim < 1 || k < 1 || T_trim % k != 0) {
    log_printf(VOCRIN_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, k);
    return g;
  }
  const int64_t d = hp.enc.d_model;
  g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T_trim);
  ggml_set_name(g.in, "enc.merge.in");
  ggml_set_input(g.in);
  // Frames are contiguous rows of d values, so a reshape alone joins k neighbours end to end: with
  // d = 1024 and k = 4, [1024, 8] becomes [4096, 2].
  ggml_tensor* x = ggml_cont(ctx, ggml_reshape_2d(ctx, g.in, d * k, T_trim / k));
  ggml_set_name(x, "enc.merge.out");
  x = ggml_silu(ctx, graph::linear(ctx, x, w.fc1_w, w.fc1_b));
  x = graph::linear(ctx, x, w.fc2_w, w.fc2_b);
  // ggml_norm has no weights of its own, so the learned scale and shift follow on the next line.
  // The epsilon is the decoder's.
  x = ggml_norm(ctx, x, hp.dec.rms_norm_eps);
  g.out = ggml_add(ctx, ggml_mul(ctx, x, w.norm_out_w), w.norm_out_b);
  ggml_set_name(g.out, "enc.adaptor.out");
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 2048, "moss adaptor");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

vocrin_status encode(MossSession* s, const MossModel* m, const float* pcm, int32_t n, int32_t* A) {
  const HParams& hp = m->hparams;
  // validate_hparams computes the window the same way; the two must stay in step for its checks to
  // hold here.
  const int32_t W = hp.fe.n_samples > 0 ? hp.fe.n_samples : 30 * hp.fe.sample_rate;
  *A = 0;
  // The loop advances by W, so a W of zero would never end.
  if (n < 1 || W < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moss encode: bad T_trim_total=%d", 0);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t d = hp.enc.d_model;
  std::vector<float> kept;
  int32_t T_trim = 0;
  std::vector<float> window(size_t(W), 0.0f);
  for (int32_t at = 0; at < n; at += W) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const int32_t real = std::min(n - at, W);
    // Counted from the real samples, not the padded window, so the silence behind a short last
    // window adds no tokens of its own.
    const int32_t tokens = audio_token_count(real, hp);
    if (tokens < 1) {
      log_printf(VOCRIN_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // The buffer is reused: without clearing, a short last window would carry the tail of the one
    // before.
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy_n(pcm + at, real, window.begin());
    graph::Lap lap;
    int32_t mels = 0, frames = 0;
    if (vocrin_status st = m->mel->compute(window.data(), W, s->mel, &mels, &frames, s->n_threads);
        st != VOCRIN_STATUS_OK) {
      log_printf(VOCRIN_LOG_ERROR, "moss encode: mel compute failed (%s)", vocrin_status_string(st));
      return st;
    }
    s->phase_us[0] += lap();
    // Set by the build callback, then read by the input callback and after run_step. The lambdas
    // capture it by reference, so it must outlive the step's run.
    EncoderGraph eg;
    graph::GraphStep step;
    step.ctx_bytes = 16 * kMiB;
    step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
      eg = build_encoder_graph(ctx, m->weights, hp, frames, s->encoder_use_flash);
      if (eg.graph == nullptr || eg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
      gf = eg.graph;
      return VOCRIN_STATUS_OK;
    };
    step.inputs = [&] { ggml_backend_tensor_set(eg.in, s->mel.data(), 0, ggml_nbytes(eg.in)); };
    step.messages = {"moss encode: compute context failed", "moss encode: scheduler creation failed",
                     "moss encode: encoder graph allocation failed", "moss encode: encoder graph compute failed"};
    graph::GraphTimes t;
    if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
    s->phase_us[1] += t.compute_us;
    // Whole tokens keep the later merge exact: with hop 160 and merge 4, 2000 real samples give 2
    // tokens and keep = 8 frames.
    const int32_t T = int32_t(eg.out->ne[1]), keep = tokens * hp.audio_merge_size;
    if (keep > T) {
      log_printf(VOCRIN_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep, T);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // resize preserves the earlier frames and the new ones go behind them. A frame is d contiguous
    // floats, so reading from offset 0 takes the first keep frames.
    kept.resize(size_t(T_trim + keep) * size_t(d));
    ggml_backend_tensor_get(eg.out, kept.data() + size_t(T_trim) * size_t(d), 0, size_t(keep) * size_t(d) * sizeof(float));
    T_trim += keep;
  }
  if (T_trim < 1 || T_trim % hp.audio_merge_size != 0) {
    log_printf(VOCRIN_LOG_ERROR, "moss encode: bad T_trim_total=%d", T_trim);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  EncoderGraph ag;
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    ag = build_adaptor_graph(ctx, m->weights, hp, T_trim);
    if (ag.graph == nullptr || ag.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = ag.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] { ggml_backend_tensor_set(ag.in, kept.data(), 0, kept.size() * sizeof(float)); };
  step.messages = {"moss encode: compute context failed", "moss encode: scheduler creation failed",
                   "moss encode: adaptor graph allocation failed", "moss encode: adaptor graph compute failed"};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] += t.compute_us;
  *A = T_trim / hp.audio_merge_size;
  // One row of decoder width for each placeholder build_prompt places for the same A.
  s->audio.resize(size_t(*A) * size_t(hp.dec.hidden_size));
  ggml_backend_tensor_get(ag.out, s->audio.data(), 0, s->audio.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::moss
