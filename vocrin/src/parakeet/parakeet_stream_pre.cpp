// The causal subsampling of cache-aware streaming run on each chunk's new mel frames only. Every
// stage is a 3x3 stride-2 convolution whose output t reads input frames 2t - 2 .. 2t, so a stage
// that keeps the one or two input frames its next output still reads continues exactly where the
// last chunk stopped; the frames before the stream's start are the causal zero padding.
#include <cstdio>
#include <cstring>

#include "core/graph/blocks/linear.h"
#include "core/graph/tap.h"
#include "core/logging.h"
#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

// Outputs of a stage over n input frames: with its right padding frame, and without it.
int64_t padded_out(int64_t n) { return n >= 1 ? n / 2 + 1 : 0; }
int64_t complete_out(int64_t n) { return n >= 1 ? (n - 1) / 2 + 1 : 0; }

// The first convolution (one input channel) over x [F, L] as patches times the kernel, with the
// frequency padding of two (the third padding column is never read): [C, F', m], channels innermost.
ggml_tensor* first_conv(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* cols = ggml_im2col(ctx, w, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1), 2, 2, 2, 0, 1, 1, true,
                                  GGML_TYPE_F32);  // [9, F', m]
  const int64_t K = cols->ne[0], F = cols->ne[1], m = cols->ne[2], C = w->ne[3];
  ggml_tensor* k = ggml_reshape_2d(ctx, w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32), K, C);
  ggml_tensor* p = ggml_reshape_2d(ctx, cols, K, F * m);
  // Patches padded with zeros to whole vectors: the product then runs in blocks.
  if (const int64_t extra = (8 - K % 8) % 8; extra > 0) {
    k = ggml_pad(ctx, k, int(extra), 0, 0, 0);
    p = ggml_pad(ctx, p, int(extra), 0, 0, 0);
  }
  ggml_tensor* y = ggml_mul_mat(ctx, k, p);  // [C, F' m]
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return ggml_reshape_3d(ctx, y, C, F, m);
}

// A depthwise 3x3 stride-2 convolution of channel-inner x [C, F, L] with the frequency padding of
// two on the left and one on the right, its bias, then the pointwise one: [M, F', m].
ggml_tensor* dw_pw(ggml_context* ctx, ggml_tensor* dw_w, ggml_tensor* dw_b, ggml_tensor* pw_w, ggml_tensor* pw_b,
                   ggml_tensor* x) {
  const int64_t C = x->ne[0], F = x->ne[1], Fo = F / 2 + 1;
  if (dw_w->type != GGML_TYPE_F32) dw_w = ggml_cast(ctx, dw_w, GGML_TYPE_F32);
  // The kernel [3, 3, 1, C] and the input viewed [F, L, C] both with channels contiguous: the direct
  // kernel then runs along channels and keeps that layout.
  ggml_tensor* k = ggml_permute(ctx, ggml_cont(ctx, ggml_permute(ctx, dw_w, 2, 3, 1, 0)), 3, 2, 0, 1);
  ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, k, ggml_permute(ctx, x, 2, 0, 1, 3), 2, 2, 2, 0, 1, 1);
  r = ggml_permute(ctx, r, 1, 2, 0, 3);  // [C, F' + (F odd), m], contiguous
  const int64_t m = r->ne[2];
  if (r->ne[1] != Fo) r = ggml_view_3d(ctx, r, C, Fo, m, r->nb[1], r->nb[2], 0);
  ggml_tensor* y = dw_b != nullptr ? ggml_add(ctx, r, dw_b) : ggml_cont(ctx, r);
  const int64_t M = pw_w->ne[3];
  y = graph::chosen_linear(ctx, ggml_reshape_2d(ctx, y, C, Fo * m), ggml_reshape_2d(ctx, pw_w, C, M), pw_b);
  return ggml_reshape_3d(ctx, y, M, Fo, m);
}

}  // namespace

void PreEncodeStages::reset(int64_t mels, int64_t channels) {
  int64_t F = mels;
  for (size_t s = 0; s < 3; ++s) {
    held[s].assign(size_t(F * 2 * (s == 0 ? 1 : channels)), 0.0f);
    frames[s] = 2;
    F = F / 2 + 1;
  }
}

std::pair<int64_t, int64_t> window_encoder_frames(int64_t start, int cols, int drop) {
  // Outputs of a window starting later than the stream read its zero padding up to stage-3 frame 1.
  if (start < 0 || start % 8 != 0 || cols < 1 || (start > 0 && drop < 2)) return {-1, -1};
  const int64_t first = start / 8, n = padded_out(padded_out(padded_out(cols)));
  return {first + drop, first + n};
}

std::pair<int64_t, int64_t> incremental_encoder_frames(int64_t before, int64_t after, bool flush) {
  const int64_t done = complete_out(complete_out(complete_out(before)));
  return {done, flush ? padded_out(padded_out(padded_out(after))) : complete_out(complete_out(complete_out(after)))};
}

bool incremental_pre_encode_fits(const StreamCacheState& c) {
  // After the first chunk every chunk repeats the second one's alignment moved by a multiple of 8.
  if (c.chunk_frames < 8 || c.chunk_frames % 8 != 0 || c.first_chunk_frames < 1) return false;
  int64_t consumed = 0;
  for (int step = 0; step < 3; ++step) {
    const bool first = step == 0;
    const int chunk = first ? c.first_chunk_frames : c.chunk_frames;
    const int cols = first ? c.first_window : c.window;
    const auto w = window_encoder_frames(consumed - (cols - chunk), cols, first ? c.first_drop : c.drop);
    const auto i = incremental_encoder_frames(consumed, consumed + chunk, false);
    if (w != i || i.second <= i.first) return false;
    consumed += chunk;
  }
  return true;
}

ggml_tensor* build_pre_encode_step(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                   int n_new, const PreEncodeStages& held, bool flush, PreEncodeStep* out) {
  *out = PreEncodeStep{};
  if (ctx == nullptr || n_new < 1 || w.conv0_w == nullptr || w.conv2_w == nullptr || w.conv5_w == nullptr) return nullptr;
  const int64_t C = w.conv0_w->ne[3];
  int64_t F = hp.num_mels;
  out->mel_in = vocrin::graph::input(ctx, GGML_TYPE_F32, n_new, hp.num_mels, 1, 1, "stream.mel.in");
  ggml_tensor* fresh = ggml_cont(ctx, ggml_permute(ctx, out->mel_in, 1, 0, 2, 3));  // [F, n]
  char name[64];
  for (int s = 0; s < 3; ++s) {
    // Stage 0 holds [F, n] mel frames, the others [C, F, n] channels innermost; time is outermost.
    const int64_t kept = held.frames[size_t(s)], Cs = s == 0 ? 1 : C;
    if (kept < 1 || held.held[size_t(s)].size() != size_t(F * kept * Cs)) return nullptr;
    std::snprintf(name, sizeof name, "stream.pre.held_in.%d", s);
    const int t_dim = s == 0 ? 1 : 2;
    ggml_tensor* h = s == 0 ? vocrin::graph::input(ctx, GGML_TYPE_F32, F, kept, 1, 1, name)
                            : vocrin::graph::input(ctx, GGML_TYPE_F32, C, F, kept, 1, name);
    out->held_in[size_t(s)] = h;
    ggml_tensor* x = fresh != nullptr ? ggml_concat(ctx, h, fresh, t_dim) : h;
    if (flush) x = s == 0 ? ggml_pad_ext(ctx, x, 0, 0, 0, 1, 0, 0, 0, 0) : ggml_pad_ext(ctx, x, 0, 0, 0, 0, 0, 1, 0, 0);
    const int64_t L = x->ne[t_dim], m = L >= 3 ? (L - 3) / 2 + 1 : 0;
    // What the next output reads: frames 2m .. L - 1.
    const size_t frame = x->nb[t_dim];
    ggml_tensor* tail = s == 0 ? ggml_view_2d(ctx, x, F, L - 2 * m, x->nb[1], size_t(2 * m) * frame)
                               : ggml_view_3d(ctx, x, C, F, L - 2 * m, x->nb[1], x->nb[2], size_t(2 * m) * frame);
    tail = ggml_cont(ctx, tail);
    std::snprintf(name, sizeof name, "stream.pre.held_out.%d", s);
    ggml_set_name(tail, name);
    ggml_set_output(tail);
    out->held_out[size_t(s)] = tail;
    out->out_frames[size_t(s)] = int32_t(m);
    if (m == 0) {
      fresh = nullptr;
    } else {
      ggml_tensor* y = s == 0 ? first_conv(ctx, w.conv0_w, w.conv0_b, x)
                              : s == 1 ? dw_pw(ctx, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, x)
                                       : dw_pw(ctx, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, x);
      fresh = ggml_relu(ctx, y);
    }
    F = F / 2 + 1;
  }
  if (fresh == nullptr) return nullptr;
  const int64_t width = fresh->ne[0] * fresh->ne[1], T = fresh->ne[2];
  if (w.pre_out_w != nullptr && width != w.pre_out_w->ne[0]) {
    log_printf(VOCRIN_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               "parakeet stream", static_cast<long long>(width), static_cast<long long>(w.pre_out_w->ne[0]));
    return nullptr;
  }
  // Rows of F' values per channel, as the projection reads them.
  ggml_tensor* t = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, fresh, 1, 0, 2, 3)), width, T);
  if (w.pre_out_w == nullptr) return ggml_reshape_3d(ctx, t, width, T, 1);
  t = graph::chosen_linear(ctx, t, w.pre_out_w, w.pre_out_b);
  return ggml_reshape_3d(ctx, t, t->ne[0], T, 1);
}

}  // namespace vocrin::parakeet
