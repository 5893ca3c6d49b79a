// Granite conformer attention inside fixed blocks of frames, with Shaw relative positions.
#include <algorithm>
#include <cmath>

#include "core/graph/blocks/granite.h"

#include <ggml-backend.h>

#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/norm.h"
#include "core/logging.h"
#include "ggml_ext/rel_attention.h"

namespace vocrin::granite_conformer {
namespace {

// Our relative-position kernel for weights in memory the CPU reads (the graph runs on the CPU back
// end); VOCRIN_NO_REL_ATTENTION keeps the stock operations.
bool own_attention(const ggml_tensor* w) {
  // The forcing flag only overrides the disabling one; a weight without a host buffer still keeps
  // the stock operations.
  return vocrin::env_override("VOCRIN_REL_ATTENTION", "VOCRIN_NO_REL_ATTENTION", true) && w != nullptr &&
         w->buffer != nullptr && ggml_backend_buffer_is_host(w->buffer);
}

// The blocks' attention by our kernel, the blocks taken as its batch: the table's rows shared by
// every head, key j of query i reading row c - 1 + j - i (the entry of distance i - j). The scale
// applies to the mask too, whose values are 0, -inf or -1e30. Null when the kernel does not take
// the operands. q [l, T_pad, B], kv [2l, T_pad, B]; the result [l, T_pad, B].
ggml_tensor* kernel_block_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* kv, ggml_tensor* rel_pos_emb,
                               ggml_tensor* dist_index, ggml_tensor* block_mask, int64_t H, int64_t hd, int64_t c,
                               int64_t nbB) {
  const int64_t l = H * hd;
  const size_t es = sizeof(float);
  // [hd, c, H, nbB] views of the projections' rows (time nb1, heads side by side in a row)
  auto blocks = [&](ggml_tensor* t, size_t offset) {
    // The head stride is smaller than the row stride because heads lie side by side within a
    // frame. Stepping c rows per block also crosses from one utterance into the next, which holds
    // only when the projections are contiguous; shaw_block_attn checks that first.
    return ggml_view_4d(ctx, t, hd, c, H, nbB, t->nb[1], hd * es, size_t(c) * t->nb[1], offset);
  };
  ggml_tensor* qb = blocks(q, 0);
  ggml_tensor* kb = blocks(kv, 0);
  // Each kv row holds l key values followed by l value entries.
  ggml_tensor* vb = blocks(kv, size_t(l) * es);
  ggml_tensor* pos = ggml_get_rows(ctx, rel_pos_emb, dist_index);  // [hd, 2c - 1]
  pos = ggml_reshape_3d(ctx, pos, hd, pos->ne[1], 1);
  // Row c - 1 is distance 0: for c = 4 the table has 7 rows and row 3 belongs to a frame's own
  // position.
  ggml_ext::RelPositions rel{qb, pos, c - 1};
  if (!ggml_ext::rel_attention_supported(qb, kb, vb, rel, block_mask, nullptr)) return nullptr;
  ggml_tensor* out = ggml_ext::rel_attention(ctx, qb, kb, vb, rel, block_mask, nullptr,
                                             1.0f / std::sqrt(static_cast<float>(hd)));  // [hd, H, c, nbB]
  return ggml_reshape_3d(ctx, out, l, q->ne[1], q->ne[2]);
}

}  // namespace

// Normalizes x, pads it to whole blocks, projects it and lets each frame attend only to the c
// frames of its own block; the result is cut back to T_enc frames and carries no residual.
// Positions come either from dist_index, the 2c - 1 table rows by distance, or, when that is null,
// from pair_index with one table row per query and key pair. Returns null if padding is needed but
// zero_pad is missing.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* pair_index,
                             ggml_tensor* block_mask, const AttnWeights& w, int32_t n_heads, int32_t head_dim,
                             float eps, int32_t block_size, int32_t n_blocks, int64_t T_enc,
                             ggml_tensor* dist_index, graph::LinearFn project) {
  const int64_t H = n_heads, hd = head_dim, l = H * hd, c = block_size, B = x->ne[2];
  // With 450 frames, blocks of 200 and n_blocks = 3, T_pad is 600 and zero_pad must supply 150
  // frames. Blocks of all utterances form one batch of nbB.
  const int64_t T_pad = static_cast<int64_t>(n_blocks) * c, nbB = n_blocks * B;
  ggml_tensor* n = graph::layer_norm(ctx, x, w.norm_w, w.norm_b, eps);
  const bool padded = T_enc < T_pad;
  if (padded) {
    if (zero_pad == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    // Zeros are joined after the norm, so the bias-free projections give zero queries, keys and
    // values for them. A zero key still gets a share of the softmax, so only block_mask keeps
    // padding out of the attention.
    n = ggml_concat(ctx, n, zero_pad, 1);
  }
  ggml_tensor* q = project(ctx, n, w.wq, nullptr);    // [l, T_pad, B]
  ggml_tensor* kv = project(ctx, n, w.wkv, nullptr);  // [2l, T_pad, B]
  // The kernel path needs positions by distance. If the kernel declines the operands, control
  // falls through to the stock path, which reuses q and kv.
  if (dist_index != nullptr && own_attention(w.wq) && ggml_is_contiguous(q) && ggml_is_contiguous(kv)) {
    if (ggml_tensor* out = kernel_block_attn(ctx, q, kv, w.rel_pos_emb, dist_index, block_mask, H, hd, c, nbB)) {
      if (padded) {  // the first T_enc rows of each utterance: one piece when there is one utterance
        out = ggml_view_3d(ctx, out, l, T_enc, B, out->nb[1], out->nb[2], 0);
        if (B > 1) out = ggml_cont(ctx, out);
      }
      return project(ctx, out, w.out_w, w.out_b);
    }
  }
  ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, l, T_pad, B, kv->nb[1], kv->nb[2], 0));
  ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, kv, l, T_pad, B, kv->nb[1], kv->nb[2], l * kv->nb[0]));
  auto blocks = [&](ggml_tensor* t) {
    // Block j of utterance b lands at batch index b * n_blocks + j, the order in which
    // block_pad_mask lays out its matrices.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, c, nbB), 0, 2, 1, 3));  // [hd, c, H, nbB]
  };
  q = blocks(q);
  k = blocks(k);
  v = blocks(v);
  ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [c keys, c queries, H, nbB]
  ggml_tensor* p;
  if (dist_index != nullptr) {
    ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos_emb, dist_index);  // [hd, n_dist]
    ggml_tensor* r = graph::rel_shift(ctx, ggml_mul_mat(ctx, e, q));  // [n_dist, c, H, nbB]
    // After the shift, column j of query i holds table row c - 1 + j - i, and only the first c
    // columns are real keys. For c = 3 query 0 reads rows 2, 3, 4 and query 2 reads rows 0, 1, 2.
    p = ggml_view_4d(ctx, r, c, c, H, nbB, r->nb[1], r->nb[2], r->nb[3], 0);
  } else {
    ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos_emb, ggml_reshape_1d(ctx, pair_index, c * c));  // [hd, c*c]
    e = ggml_reshape_3d(ctx, e, hd, c, c);                                                        // [hd, key, query]
    // The query index moves to ne2 so that it pairs with the query dimension of e; each query then
    // meets its own c position vectors, shared by heads and blocks.
    ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));                          // [hd, H, c, nbB]
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, e, qp), 0, 2, 1, 3));                 // [key, query, H, nbB]
  }
  ggml_tensor* scores = ggml_scale(ctx, ggml_add(ctx, s, p), 1.0f / std::sqrt(static_cast<float>(hd)));
  // The mask joins after the scaling here but before it in the kernel; both agree because its
  // values are 0 or so large that the scale makes no difference.
  if (block_mask != nullptr) scores = ggml_add(ctx, scores, block_mask);
  ggml_tensor* weights = ggml_soft_max(ctx, scores);
  // ggml_mul_mat sums over ne0, so the values need their key index innermost to be weighted by the
  // softmax over keys.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [c, hd, H, nbB]
  ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3));
  out = ggml_reshape_3d(ctx, out, l, T_pad, B);
  if (padded) out = ggml_cont(ctx, ggml_view_3d(ctx, out, l, T_enc, B, out->nb[1], out->nb[2], 0));
  return project(ctx, out, w.out_w, w.out_b);
}

// Maps a block's tensors to their file names and shapes. sep joins module and leaf, so '.' gives
// "ff1.up.weight", while the norms beside the modules keep fixed names. The batch norm is listed
// raw; conv_module reads bn_scale and bn_shift, which have no row here and must be filled before a
// graph is built.
std::vector<TensorRow<BlockWeights>> block_rows(const BlockDims& d, char sep) {
  using L = BlockWeights;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  std::vector<TensorRow<L>> rows;
  auto name = [&](const char* module, const char* leaf) { return std::string(module) + sep + leaf; };
  auto vec = [&](ggml_tensor* L::*field, std::string n, Dim w) { rows.push_back({field, std::move(n), V, {w}}); };
  auto mat = [&](ggml_tensor* L::*field, std::string n, Dim in, Dim out) {
    rows.push_back({field, std::move(n), M, {in, out}});
  };
  const Dim h = d.hidden, f = d.ffn, A = d.attn, E = d.conv, one = fixed_dim(1);
  vec(&L::norm_ff1_w, "norm_ff1.weight", h);
  vec(&L::norm_ff1_b, "norm_ff1.bias", h);
  mat(&L::ff1_up_w, name("ff1", "up.weight"), h, f);
  vec(&L::ff1_up_b, name("ff1", "up.bias"), f);
  mat(&L::ff1_down_w, name("ff1", "down.weight"), f, h);
  vec(&L::ff1_down_b, name("ff1", "down.bias"), h);
  vec(&L::norm_attn_w, "norm_attn.weight", h);
  vec(&L::norm_attn_b, "norm_attn.bias", h);
  mat(&L::q_w, name("attn", "q.weight"), h, A);
  // Keys and values share one matrix, and attn2 must be twice attn because shaw_block_attn splits
  // each output row in the middle.
  mat(&L::kv_w, name("attn", "kv.weight"), h, d.attn2);
  mat(&L::out_w, name("attn", "out.weight"), A, h);
  vec(&L::out_b, name("attn", "out.bias"), h);
  mat(&L::rel_pos_emb, name("attn", "rel_pos_emb.weight"), d.head_dim, d.rel_rows);
  vec(&L::norm_conv_w, "norm_conv.weight", h);
  vec(&L::norm_conv_b, "norm_conv.bias", h);
  // The output is conv2 wide because the gated unit halves it to the E channels of the depthwise
  // kernel.
  rows.push_back({&L::pw1_w, name("conv", "pointwise1.weight"), C, {one, h, d.conv2}});
  vec(&L::pw1_b, name("conv", "pointwise1.bias"), d.conv2);
  rows.push_back({&L::dw_w, name("conv", "depthwise.weight"), C, {d.kernel, one, E}});
  vec(&L::bn_w, name("conv", "bn.weight"), E);
  vec(&L::bn_b, name("conv", "bn.bias"), E);
  vec(&L::bn_mean, name("conv", "bn.running_mean"), E);
  vec(&L::bn_var, name("conv", "bn.running_var"), E);
  rows.push_back({&L::pw2_w, name("conv", "pointwise2.weight"), C, {one, E, h}});
  vec(&L::pw2_b, name("conv", "pointwise2.bias"), h);
  vec(&L::norm_ff2_w, "norm_ff2.weight", h);
  vec(&L::norm_ff2_b, "norm_ff2.bias", h);
  mat(&L::ff2_up_w, name("ff2", "up.weight"), h, f);
  vec(&L::ff2_up_b, name("ff2", "up.bias"), f);
  mat(&L::ff2_down_w, name("ff2", "down.weight"), f, h);
  vec(&L::ff2_down_b, name("ff2", "down.bias"), h);
  vec(&L::norm_post_w, "norm_post.weight", h);
  vec(&L::norm_post_b, "norm_post.bias", h);
  return rows;
}

namespace {

// The convolution module of x [d, T]: [d, T].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockWeights& b, const BlockShape& s,
                         graph::LinearFn project) {
  const int64_t E = s.conv_channels;
  // Padding by (k - 1) / 2 on each side keeps the frame count only for an odd kernel, for example
  // 7 and 7 for k = 15; the residual in block needs equal lengths.
  const int k = s.kernel, p = (k - 1) / 2;
  ggml_tensor* y = graph::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b, s.eps);
  y = project(ctx, y, graph::pointwise_matrix(ctx, b.pw1_w), b.pw1_b);  // [2E, T]
  y = graph::glu_rows(ctx, y);                                          // [E, T]
  // The depthwise step has no bias of its own; the folded batch norm and SiLU go in as its
  // epilogue, so one kernel pass can do all three.
  y = graph::depthwise_rows(ctx, y, ggml_reshape_2d(ctx, b.dw_w, k, E), nullptr, 1, p, p, b.bn_scale, b.bn_shift, true);
  return project(ctx, y, graph::pointwise_matrix(ctx, b.pw2_w), b.pw2_b);
}

}  // namespace

// Runs feed-forward, attention, convolution, feed-forward and a closing norm in that order, each
// step reading the previous one's sum. Residuals are added here only for attention and
// convolution. Returns null when the attention does, so the caller must check.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockShape& s, ggml_tensor* zero_pad,
                   ggml_tensor* block_mask, ggml_tensor* pos_rows, graph::LinearFn project, const graph::Tap& tap) {
  // The tap is called only when it has a function or is asked to keep tensors; otherwise the
  // tensor passes through untouched.
  auto stage = [&](ggml_tensor* t, const char* name) { return tap.fn != nullptr || tap.keep ? tap(t, name) : t; };
  x = stage(conformer::feed_forward(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w,
                                    w.ff1_down_b, project),
            "post_ff1");
  AttnWeights aw;
  aw.norm_w = w.norm_attn_w, aw.norm_b = w.norm_attn_b, aw.wq = w.q_w, aw.wkv = w.kv_w;
  aw.rel_pos_emb = w.rel_pos_emb, aw.out_w = w.out_w, aw.out_b = w.out_b;
  // pair_index is null, so pos_rows is required: it is the only source of positions on this path.
  ggml_tensor* a = shaw_block_attn(ctx, x, zero_pad, nullptr, block_mask, aw, s.n_heads, s.head_dim, s.eps,
                                   s.block_size, s.n_blocks, s.frames, pos_rows, project);
  if (a == nullptr) return nullptr;
  x = stage(graph::add_residual(ctx, x, a), "post_attn");
  x = stage(graph::add_residual(ctx, x, conv_module(ctx, x, w, s, project)), "post_conv");
  x = stage(conformer::feed_forward(ctx, x, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w,
                                    w.ff2_down_b, project),
            "post_ff2");
  return graph::layer_norm(ctx, x, w.norm_post_w, w.norm_post_b, s.eps);
}

// Averages neighbouring frames, halving the time axis; an odd last frame is dropped, so 5 frames
// give 2.
ggml_tensor* pair_pool(ggml_context* ctx, ggml_tensor* x) {
  const int64_t d = x->ne[0], T2 = x->ne[1] / 2, B = x->ne[2];
  ggml_tensor* even = ggml_cont(ctx, ggml_view_3d(ctx, x, d, T2, B, 2 * x->nb[1], x->nb[2], 0));
  ggml_tensor* odd = ggml_cont(ctx, ggml_view_3d(ctx, x, d, T2, B, 2 * x->nb[1], x->nb[2], x->nb[1]));
  return ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
}

// Table rows for distances from C - 1 down to -(C - 1), as dist_index of shaw_block_attn expects.
// C = 3 and max_pos = 10 give 12, 11, 10, 9, 8: entry c - 1 + j - i is max_pos + i - j. The table
// therefore needs max_pos of at least C - 1 and rows up to max_pos + C - 1.
std::vector<int32_t> position_rows(int32_t C, int32_t max_pos) {
  std::vector<int32_t> rows;
  for (int32_t k = 0; k < 2 * C - 1; ++k) rows.push_back(max_pos + std::clamp(C - 1 - k, -C, C));
  return rows;
}

std::vector<float> block_pad_mask(int32_t C, int32_t T, int32_t n_blocks, const std::vector<int32_t>& lengths,
                                  int32_t B) {
  std::vector<float> m(size_t(C) * size_t(C) * size_t(n_blocks) * size_t(B), 0.0f);
  for (int32_t b = 0; b < B; ++b) {
    // Without lengths every utterance counts as T frames; longer lengths are cut to T, so the
    // padding of the last block is masked too.
    const int32_t L = lengths.empty() ? T : std::min(T, lengths[size_t(b)]);
    for (int32_t j = 0; j < n_blocks; ++j)
      for (int32_t q = 0; q < C; ++q)
        for (int32_t k = 0; k < C; ++k)
          if (j * C + k >= L) m[((size_t(b) * n_blocks + j) * C + q) * C + k] = -1e30f;
  }
  return m;
}

std::vector<float> last_block_mask(int32_t c, int32_t valid) {
  std::vector<float> m(size_t(c) * size_t(c), 0.0f);
  // A valid count of 0 or at least c leaves the mask all zero, as for a full block. In between at
  // least one key stays open, so -inf cannot turn a whole softmax row into NaN.
  if (valid > 0 && valid < c)
    for (int32_t q = 0; q < c; ++q)
      for (int32_t k = valid; k < c; ++k) m[size_t(q) * size_t(c) + size_t(k)] = -INFINITY;
  return m;
}

std::vector<float> frame_mask(int32_t T, const std::vector<int32_t>& lengths, int32_t B) {
  std::vector<float> m(size_t(T) * size_t(B), 0.0f);
  for (int32_t b = 0; b < B; ++b) {
    // The upper clamp keeps the ones of a too long utterance from running into the next
    // utterance's row.
    const int32_t L = lengths.empty() ? T : std::clamp(lengths[size_t(b)], 0, T);
    std::fill_n(m.begin() + ptrdiff_t(b) * T, L, 1.0f);
  }
  return m;
}

std::vector<float> stack_frames(const std::vector<float>& x, int32_t mels, int32_t T, int32_t stack, bool deltas) {
  // Leftover frames that do not fill a stack are dropped: T = 7 with stack = 2 gives 3 rows. With
  // deltas each frame takes 2 * mels values, so 80 bands stacked by 2 make rows of 320.
  const int32_t w = mels * (deltas ? 2 : 1), rows = stack > 0 ? T / stack : 0;
  std::vector<float> out(size_t(rows) * size_t(stack) * size_t(w), 0.0f);
  for (int32_t j = 0; j < rows; ++j)
    for (int32_t k = 0; k < stack; ++k) {
      const int32_t t = j * stack + k;
      float* dst = out.data() + (size_t(j) * stack + k) * size_t(w);
      for (int32_t m = 0; m < mels; ++m) {
        // The input is stored band by band, T frames each, while the output is frame by frame.
        const float* band = x.data() + size_t(m) * size_t(T);
        dst[m] = band[t];
        // Half the difference of the two neighbours, with indices held inside the input: frame 0
        // gets half of band[1] - band[0]. The last kept frame may still read a dropped one.
        if (deltas) dst[mels + m] = 0.5f * (band[std::min(t + 1, T - 1)] - band[std::max(t - 1, 0)]);
      }
    }
  return out;
}

}  // namespace vocrin::granite_conformer
