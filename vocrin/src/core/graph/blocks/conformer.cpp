// The conformer block: feed-forward, relative-position attention, convolution module, and the
// convolutional subsampling in front of it.
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>

#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/logging.h"
#include "ggml_ext/depthwise.h"
#include "ggml_ext/glu.h"
#include "ggml_ext/rel_attention.h"

namespace vocrin::conformer {
namespace {

using graph::layer_norm;
using graph::linear;

// Last `tc` frames (ne1) of [cache; fresh] without building the concatenation.
ggml_tensor* last_frames(ggml_context* ctx, ggml_tensor* cat, int64_t tc) {
  // The view starts ne1 - tc frames in, so `cat` must hold at least tc frames. With 86 frames and
  // tc = 70 it begins at frame 16.
  return ggml_view_3d(ctx, cat, cat->ne[0], tc, cat->ne[2], cat->nb[1], cat->nb[2],
                      static_cast<size_t>(cat->ne[1] - tc) * cat->nb[1]);
}

// Saves the newest out->ne[1] frames for the next chunk. No later node reads this copy, so it has
// to be expanded into the graph explicitly or it would not run. Without a destination or a graph
// nothing is written.
void write_cache(ggml_context* ctx, const Config& cfg, ggml_tensor* cat, ggml_tensor* out) {
  if (out == nullptr || cfg.graph == nullptr) return;
  ggml_build_forward_expand(cfg.graph, ggml_cpy(ctx, last_frames(ctx, cat, out->ne[1]), out));
}

// Rows [from, from + n) of t (ne1) as a view.
ggml_tensor* frames(ggml_context* ctx, ggml_tensor* t, int64_t from, int64_t n) {
  // Also used on a destination tensor: a copy into this view fills just those rows.
  return ggml_view_3d(ctx, t, t->ne[0], n, t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(from) * t->nb[1]);
}

// The last frames of [cache; fresh] into `out`, copied from the two parts.
void write_cache(ggml_context* ctx, const Config& cfg, ggml_tensor* cache, ggml_tensor* fresh, ggml_tensor* out) {
  if (out == nullptr || cfg.graph == nullptr) return;
  // `keep` is how many old frames survive beside the T fresh ones. With tc = 70 and T = 16, the
  // last 54 frames of the cache go to rows 0..53 of `out` and the fresh ones to rows 54..69.
  const int64_t tc = out->ne[1], T = fresh->ne[1], keep = tc - T;
  // A chunk at least as long as the cache replaces it whole, so the old frames are not read.
  if (keep <= 0) {
    ggml_build_forward_expand(cfg.graph, ggml_cpy(ctx, last_frames(ctx, fresh, tc), out));
  } else if (keep > cache->ne[1]) {
    write_cache(ctx, cfg, ggml_concat(ctx, cache, fresh, 1), out);
  } else {
    ggml_build_forward_expand(cfg.graph, ggml_cpy(ctx, last_frames(ctx, cache, keep), frames(ctx, out, 0, keep)));
    ggml_build_forward_expand(cfg.graph, ggml_cpy(ctx, fresh, frames(ctx, out, keep, T)));
  }
}

// x [hd * H, T, B] as the heads' strided view [hd, T, H, B].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // ggml_reshape needs contiguous data, so a strided input is copied first. Otherwise the result
  // shares memory with x.
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  return ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, H, x->ne[1], x->ne[2]), 0, 2, 1, 3);
}

// Our attention kernel for weights in memory the CPU reads (the graph runs on the CPU back end);
// VOCRIN_NO_REL_ATTENTION keeps the stock operations.
bool own_attention(const ggml_tensor* w) {
  // Only q_w is tested and stands for the layer's weights. A weight with no buffer yet counts as
  // not readable by the CPU, which leaves the stock operations.
  return vocrin::env_override("VOCRIN_REL_ATTENTION", "VOCRIN_NO_REL_ATTENTION", true) && w != nullptr &&
         w->buffer != nullptr && ggml_backend_buffer_is_host(w->buffer);
}

// Columns of minus infinity along ne0, with the other dimensions of `like`. After the softmax such
// a score has weight zero, so the key is excluded.
ggml_tensor* neg_inf_cols(ggml_context* ctx, int64_t n, const ggml_tensor* like) {
  return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]), -INFINITY);
}

}  // namespace

// The norm is applied to the input only, and x itself goes unnormalised into the sum. The factor
// 0.5 makes this a half step; block() runs one before the attention and one after the convolution.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b,
                          graph::LinearFn project) {
  const graph::FeedForwardWeights w{nullptr, nullptr, up_w, up_b, down_w, down_b};
  ggml_tensor* h = graph::feed_forward(ctx, layer_norm(ctx, x, norm_w, norm_b), w, graph::Activation::silu, project);
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

// Takes the already normalised input [d, T, B] and returns the same layout without the residual,
// which block() adds. The steps are pointwise to 2d, GLU, depthwise over time, norm, SiLU,
// pointwise back to d. The branches differ in which axis is innermost and in how the products are
// made.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg) {
  const int64_t d = x->ne[0], T = x->ne[1], B = x->ne[2];
  const int32_t k = cfg.kernel;
  int32_t left = cfg.conv_pad_left, right = cfg.conv_pad_right;
  // One negative value discards both pads. A kernel of 31 gets 15 on each side, and an odd kernel
  // keeps the length T.
  if (left < 0 || right < 0) left = right = (k - 1) / 2;
  ggml_tensor* y;
  // The row path keeps channels innermost from start to end, so it needs no transposes. It neither
  // reads nor writes a convolution cache, hence the last condition.
  if (cfg.row_dw && cfg.direct_pw && cfg.conv_cache == nullptr) {
    ggml_tensor* h = cfg.project(ctx, x, graph::pointwise_matrix(ctx, w.pw1_w), w.pw1_b);  // [2d, T, B]
    y = graph::glu_rows(ctx, h);  // [d, T, B]
    // The mask is laid out with time first for the other paths. Here it becomes [1, T, B] so that
    // it broadcasts over the channels.
    if (cfg.conv_valid_mask != nullptr) y = ggml_mul(ctx, y, ggml_reshape_3d(ctx, cfg.conv_valid_mask, 1, T, B));
    // A folded batch norm is a fixed scale and shift per channel, so the kernel can apply it
    // together with the activation. A layer norm has to come between the convolution and the SiLU,
    // so in that case both are separate nodes afterwards.
    const bool folded = cfg.conv_norm_kind != 1;
    y = graph::depthwise_rows(ctx, y, w.dw_w, w.dw_b, 1, left, right, folded ? w.bn_scale : nullptr,
                              folded ? w.bn_shift : nullptr, folded);
    if (!folded) y = ggml_silu(ctx, layer_norm(ctx, y, w.conv_ln_w, w.conv_ln_b));
    return cfg.project(ctx, y, graph::pointwise_matrix(ctx, w.pw2_w), w.pw2_b);
  }
  if (cfg.direct_pw) {
    ggml_tensor* h = cfg.project(ctx, x, graph::pointwise_matrix(ctx, w.pw1_w), w.pw1_b);  // [2d, T, B]
    // The GLU by hand: the first d channels of each row are values, the next d their gates. Both
    // are views into h, so the gate offset is d elements.
    ggml_tensor* a = ggml_view_3d(ctx, h, d, T, B, h->nb[1], h->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, h, d, T, B, h->nb[1], h->nb[2], static_cast<size_t>(d) * h->nb[0]);
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    // Time goes innermost for the depthwise convolution below; the ggml_cont after the branches
    // makes the layout real.
    y = ggml_permute(ctx, y, 1, 0, 2, 3);
  } else {
    // The same steps as a convolution of width 1, which wants time in ne0. Channels are then in
    // ne1, so the two GLU halves below lie d rows apart instead of d elements.
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, d, B]
    ggml_tensor* h = graph::conv1d(ctx, ggml_reshape_3d(ctx, w.pw1_w, 1, d, 2 * d), xt, 1, 0, 1);
    // The shape [1, 2d] lets one bias per channel broadcast over time.
    if (w.pw1_b != nullptr) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * d));
    ggml_tensor* a = ggml_view_3d(ctx, h, T, d, B, h->nb[1], h->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, h, T, d, B, h->nb[1], h->nb[2], static_cast<size_t>(d) * h->nb[1]);
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, ggml_cont(ctx, g)));
  }
  y = ggml_cont(ctx, y);  // [T, d, B]
  // Masking comes before the depthwise step because that step mixes neighbouring frames: a frame
  // zeroed here cannot leak into valid ones.
  if (cfg.conv_valid_mask != nullptr) y = ggml_mul(ctx, y, cfg.conv_valid_mask);

  int32_t pad = left;
  // Equal pads are left to the convolution through `pad`. Unequal ones must be put into the data,
  // and only in that case does the cache take part.
  if (left != right) {
    if (cfg.conv_cache != nullptr) {
      if (left > 0) {
        // The cached frames take the place of the left padding. With kernel 9, left = 8 and right
        // = 0, a cache of 8 frames and T new ones give T + 8 inputs and so T outputs.
        y = ggml_concat(ctx, cfg.conv_cache, y, 0);
        if (cfg.conv_cache_out != nullptr && cfg.graph != nullptr) {
          // The tail is cut from the joined sequence, not from the new frames alone, so a short
          // chunk works: with left = 8 and 4 new frames it holds 4 old and 4 new. It is taken
          // before the right padding, which keeps those zeros out of the cache.
          ggml_tensor* tail = ggml_view_3d(ctx, y, left, d, B, y->nb[1], y->nb[2],
                                           static_cast<size_t>(y->ne[0] - left) * y->nb[0]);
          ggml_build_forward_expand(cfg.graph, ggml_cpy(ctx, tail, cfg.conv_cache_out));
        }
      }
      if (right > 0) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
    } else {
      y = ggml_pad_ext(ctx, y, left, right, 0, 0, 0, 0, 0, 0);
    }
    // The padding is now part of y; leaving `pad` set would add it twice.
    pad = 0;
  }

  ggml_tensor* dw = w.dw_w;
  if (cfg.direct_dw) {
    if (dw->type != GGML_TYPE_F32) dw = ggml_cast(ctx, dw, GGML_TYPE_F32);
    // Runs the 1-D convolution as a 2-D one of height 1: kernel [k, 1, 1, d] on input [T, 1, d,
    // B], padded along the width only.
    ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, ggml_reshape_4d(ctx, dw, k, 1, 1, d),
                                            ggml_reshape_4d(ctx, y, y->ne[0], 1, d, B), 1, 1, pad, 0, 1, 1);
    y = ggml_reshape_3d(ctx, r, r->ne[0], d, B);
  } else {
    y = graph::conv1d_depthwise(ctx, ggml_reshape_3d(ctx, dw, k, 1, d), y, 1, pad, 1);
  }
  if (w.dw_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.dw_b, 1, d));

  if (cfg.conv_norm_kind == 1) {
    // Layer norm works along ne0, so the channels are turned there and then back. The folded batch
    // norm needs no turn, since it is only a scale and shift per channel.
    ggml_tensor* n = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    n = layer_norm(ctx, n, w.conv_ln_w, w.conv_ln_b);
    y = ggml_cont(ctx, ggml_permute(ctx, n, 1, 0, 2, 3));
  } else {
    y = graph::channel_scale_shift(ctx, y, w.bn_scale, w.bn_shift);
  }
  y = ggml_silu(ctx, y);

  // The product wants channels innermost, which is already the layout to return. The convolution
  // form below works with time innermost and transposes at the end.
  if (cfg.direct_pw) {
    ggml_tensor* n = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    return cfg.project(ctx, n, graph::pointwise_matrix(ctx, w.pw2_w), w.pw2_b);
  }
  y = graph::conv1d(ctx, ggml_reshape_3d(ctx, w.pw2_w, 1, d, d), y, 1, 0, 1);
  if (w.pw2_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw2_b, 1, d));
  return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

// The score of key j for query i is ((q_i + u) . k_j + (q_i + v) . p(j - i)) / sqrt(hd), where p
// is the projected position table. Keys and values come from x, or from k_pre and v_pre; queries
// come from q_src, or from x when it is null. The result is [d, T_q, B].
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                          const Config& cfg, ggml_tensor* q_src, ggml_tensor* k_pre, ggml_tensor* v_pre,
                          ggml_tensor* k_before, ggml_tensor* v_before) {
  const bool given_kv = k_pre != nullptr && v_pre != nullptr;
  const bool before = given_kv && k_before != nullptr && v_before != nullptr;
  if (q_src == nullptr) q_src = x;
  // Square means that queries and keys are the same frames. Only then can the table be the shorter
  // windowed one, and only then is stock flash attention used.
  const bool square = q_src == x && !given_kv;
  const int64_t d = x->ne[0], B = q_src->ne[2];
  const int64_t H = cfg.n_heads, hd = d / H;
  const int64_t T_kv = given_kv ? k_pre->ne[1] + (before ? k_before->ne[1] : 0) : x->ne[1];
  const int64_t T_q = q_src->ne[1];
  // Either layout of a cached projection has the table length in ne1.
  const int64_t L = cfg.pos_proj != nullptr ? cfg.pos_proj->ne[1] : pos_emb->ne[1];
  // A rectangular call needs one row for each distance j - i, from -(T_q - 1) to T_kv - 1. With 16
  // queries and 86 keys that is 101 rows. Any other length would pair keys with the wrong
  // positions, so the call gives null, which block() passes on.
  if (!square && L != T_q + T_kv - 1) {
    log_printf(VOCRIN_LOG_ERROR, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld",
               static_cast<long long>(L), static_cast<long long>(T_q + T_kv - 1));
    return nullptr;
  }

  ggml_tensor* Q = cfg.project(ctx, q_src, w.q_w, w.q_b);
  ggml_tensor* K = given_kv ? k_pre : cfg.project(ctx, x, w.k_w, w.k_b);
  ggml_tensor* V = given_kv ? v_pre : cfg.project(ctx, x, w.v_w, w.v_b);
  // A cached projection comes either as linear_pos's output [d, L] or already split by head [hd, L, H].
  const bool per_head = cfg.pos_proj != nullptr && cfg.pos_proj->ne[0] == hd && cfg.pos_proj->ne[2] == H;
  ggml_tensor* P = cfg.pos_proj != nullptr ? cfg.pos_proj : cfg.project(ctx, pos_emb, w.pos_w, nullptr);

  // The split puts H in ne1, so the biases u and v of shape [hd, H] broadcast over time and batch.
  // Qu is matched with the keys, Qv with the positions.
  Q = ggml_reshape_4d(ctx, Q, hd, H, T_q, B);
  ggml_tensor* Qu = ggml_permute(ctx, ggml_add(ctx, Q, w.pos_bias_u), 0, 2, 1, 3);
  ggml_tensor* Qv = ggml_permute(ctx, ggml_add(ctx, Q, w.pos_bias_v), 0, 2, 1, 3);
  // Cached keys and values go to our kernel as a separate prefix, which avoids joining them with
  // the fresh ones.
  ggml_ext::KvPrefix prefix;
  if (before) prefix = {heads(ctx, k_before, hd, H), heads(ctx, v_before, hd, H)};
  K = heads(ctx, K, hd, H);
  V = heads(ctx, V, hd, H);
  // Without a cached split, the table becomes [hd, L, H, 1]. Its batch size of 1 broadcasts over B
  // in the product with Qv.
  if (!per_head) P = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, P, hd, H, L, 1), 0, 2, 1, 3));
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Mask mode 1 takes precedence: the window limits are then ignored, and the limits apply only
  // when neither is negative.
  const bool window = cfg.mask_mode != 1 && cfg.att_left >= 0 && cfg.att_right >= 0;
  const bool masked = cfg.mask_mode == 1 && cfg.att_mask != nullptr;

  // On the CPU our kernel adds the position scores inside its score tile: key j of query i reads
  // position row offset + j - i, the offset being the table's centre or the window's left edge.
  if (cfg.use_flash && own_attention(w.q_w)) {
    ggml_ext::RelPositions rel;
    rel.qv = Qv;
    rel.pos = P;
    // For a full table, the last query and first key read row 0, and the first query and last key
    // read row T_q + T_kv - 2, the last one. In a window, the key att_left frames before the query
    // reads row 0.
    rel.offset = window ? cfg.att_left : T_q - 1;
    ggml_tensor* att_mask = masked ? cfg.att_mask : nullptr;
    // If the kernel does not take these operands, control falls through to the stock operations,
    // which use the same Qu, Qv and P.
    if (ggml_ext::rel_attention_supported(Qu, K, V, rel, att_mask, cfg.pad_mask, prefix)) {
      ggml_tensor* out = ggml_ext::rel_attention(ctx, Qu, K, V, rel, att_mask, cfg.pad_mask, scale, prefix);
      return cfg.project(ctx, ggml_reshape_3d(ctx, out, d, T_q, B), w.out_w, w.out_b);
    }
  }
  if (before) {  // the stock operations read the keys in one piece
    K = heads(ctx, ggml_concat(ctx, k_before, k_pre, 1), hd, H);
    V = heads(ctx, ggml_concat(ctx, v_before, v_pre, 1), hd, H);
  }

  ggml_tensor* bd = ggml_mul_mat(ctx, P, ggml_cont(ctx, Qv));  // [L, T_q, H, B]
  // A windowed table has att_left + att_right + 1 rows. It is widened or trimmed to 2 * T_q - 1
  // columns with distance 0 at column T_q - 1, as the shift below expects. For T_q = 5, att_left =
  // 2 and att_right = 1, two columns go in front of the 4 and three behind, making 9.
  if (window) {
    const int64_t a = T_q - 1 - cfg.att_left, c = T_q - 1 - cfg.att_right;
    if (a > 0) bd = ggml_concat(ctx, neg_inf_cols(ctx, a, bd), bd, 0);
    // The window reaches further than the sequence is long, so the distances that cannot occur are
    // cut off. With T_q = 5 and att_left = 6 the first two columns go.
    if (a < 0)
      bd = ggml_view_4d(ctx, bd, bd->ne[0] + a, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                        static_cast<size_t>(-a) * bd->nb[0]);
    if (c > 0) bd = ggml_concat(ctx, bd, neg_inf_cols(ctx, c, bd), 0);
    if (c < 0)
      bd = ggml_view_4d(ctx, bd, bd->ne[0] + c, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3], 0);
    bd = ggml_cont(ctx, bd);
  }
  const size_t es = ggml_element_size(bd);
  // The relative shift without a copy: a row stride one element short makes entry (j, i) read
  // column T_q - 1 + j - i of row i. With T_q = 3, rows 0, 1 and 2 start at columns 2, 1 and 0. A
  // single query has no second row to step to, and its stride is set to one full row of T_kv.
  ggml_tensor* shifted = ggml_view_4d(ctx, bd, T_kv, T_q, H, B, T_q == 1 ? T_kv * es : bd->nb[1] - es, bd->nb[2],
                                      bd->nb[3], static_cast<size_t>(T_q - 1) * es);
  // The masks are additive and join the position scores before the scaling, so a finite value in
  // them is scaled by 1 / sqrt(hd) too, while minus infinity stays as it is.
  if (masked) shifted = ggml_add(ctx, shifted, cfg.att_mask);
  if (cfg.pad_mask != nullptr) shifted = ggml_add(ctx, shifted, cfg.pad_mask);

  ggml_tensor* out;
  if (cfg.use_flash && square) {
    // The position scores enter flash attention as its mask. That operation scales only the
    // query-key product, so they are scaled here, by 1/8 for hd = 64. The ggml_cont turns the
    // overlapping shifted view into real rows.
    ggml_tensor* scores = ggml_cast(ctx, ggml_scale(ctx, ggml_cont(ctx, shifted), scale), GGML_TYPE_F16);
    int32_t kv_type = cfg.kv_type;
    // Type 0 is GGML_TYPE_F32 and here means no conversion. The automatic setting picks F16 only
    // if the key weight exists and is not F32.
    if (kv_type == kKvTypeAuto) kv_type = w.k_w != nullptr && w.k_w->type != GGML_TYPE_F32 ? GGML_TYPE_F16 : 0;
    if (kv_type != 0) {
      K = ggml_cast(ctx, K, static_cast<ggml_type>(kv_type));
      V = ggml_cast(ctx, V, static_cast<ggml_type>(kv_type));
    }
    out = ggml_flash_attn_ext(ctx, Qu, K, V, scores, scale, 0.0f, 0.0f);  // [hd, H, T_q, B]
  } else {
    // The same attention spelled out, for rectangular calls or without flash. Content and position
    // scores are summed first, and the softmax then applies the common scale.
    ggml_tensor* ac = ggml_mul_mat(ctx, ggml_cont(ctx, K), ggml_cont(ctx, Qu));  // [T_kv, T_q, H, B]
    ggml_tensor* weights = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, shifted), nullptr, scale, 0.0f);
    // ggml_mul_mat sums over ne0 of both operands, so the values need their key axis there to be
    // averaged by the weights.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [T_kv, hd, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3));
  }
  // Both branches leave [hd, H, T_q, B], with a frame's heads side by side, so the reshape alone
  // joins them into d.
  out = ggml_reshape_3d(ctx, out, d, T_q, B);
  return cfg.project(ctx, out, w.out_w, w.out_b);
}

// Order: half feed-forward, attention, convolution, half feed-forward, final norm. Each of the
// first four adds to x; the final norm replaces it. Returns null if the attention refuses the
// length of the position table.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w, const Config& cfg,
                   const graph::Tap& tap) {
  x = feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b,
                   cfg.project);
  tap(x, "after_ff1");

  ggml_tensor* n = layer_norm(ctx, x, w.attn_norm_w, w.attn_norm_b);
  ggml_tensor* att;
  // Keys and values are cached after projection, so old frames are not projected again. att_cache
  // must be set as well, but here it only selects streaming: its contents are not read and
  // att_cache_out is not written.
  if (cfg.att_cache != nullptr && cfg.k_cache != nullptr && cfg.v_cache != nullptr) {
    ggml_tensor* k = cfg.project(ctx, n, w.k_w, w.k_b);
    ggml_tensor* v = cfg.project(ctx, n, w.v_w, w.v_b);
    write_cache(ctx, cfg, cfg.k_cache, k, cfg.k_cache_out);
    write_cache(ctx, cfg, cfg.v_cache, v, cfg.v_cache_out);
    att = rel_pos_mhsa(ctx, n, pos_emb, w, cfg, n, k, v, cfg.k_cache, cfg.v_cache);
  } else if (cfg.att_cache != nullptr) {
    // This form caches the normalised input instead. Old frames serve as keys and values and are
    // projected again, while only the fresh frames ask as queries, so the output has the length of
    // the chunk.
    ggml_tensor* kv = ggml_concat(ctx, cfg.att_cache, n, 1);
    write_cache(ctx, cfg, kv, cfg.att_cache_out);
    att = rel_pos_mhsa(ctx, kv, pos_emb, w, cfg, n);
  } else {
    att = rel_pos_mhsa(ctx, n, pos_emb, w, cfg);
  }
  if (att == nullptr) return nullptr;
  x = graph::add_residual(ctx, x, att);
  tap(x, "after_attn");

  x = ggml_add(ctx, x, conv_module(ctx, layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b), w, cfg));
  tap(x, "after_conv");
  x = feed_forward(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b,
                   cfg.project);
  tap(x, "after_ff2");
  ggml_tensor* y = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  tap(y, "out");
  return y;
}

namespace {

// A null prefix leaves the nodes unnamed. A name too long for the buffer is cut, not overrun.
void name_stage(ggml_tensor* t, const char* prefix, const char* name) {
  if (prefix == nullptr) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%s", prefix, name);
  ggml_set_name(t, buf);
}

// Adds 2 before and 1 after on both frequency and time, so callers pass padding 0 to the
// convolution itself. With kernel 3 and stride 2, a length n becomes n / 2 + 1, as in
// subsampled_length().
ggml_tensor* causal_pad(ggml_context* ctx, ggml_tensor* x, bool causal) {
  return causal ? ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0) : x;
}

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : y;
}

// Creates an input [1, T', 1, N] and hands it out through `slot`. The caller must fill it before
// the graph is computed. It broadcasts over frequency and channels, and with no slot y passes
// unchanged.
ggml_tensor* valid_mask(ggml_context* ctx, ggml_tensor* y, const char* name, ggml_tensor** slot) {
  if (slot == nullptr) return y;
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, y->ne[1], 1, y->ne[3]);
  ggml_set_name(m, name);
  ggml_set_input(m);
  *slot = m;
  return ggml_mul(ctx, y, m);
}

// The 1x1 convolution of x [W, H, C, N] by w [1, 1, C, M] as one product over channel-inner rows:
// [W, H, M, N].
ggml_tensor* pointwise_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3], M = w->ne[3];
  // A 1x1 convolution applies the same matrix at each position. With channels innermost, all W * H
  // * N positions become rows of one product.
  ggml_tensor* rows = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H, N]
  ggml_tensor* y = graph::linear(ctx, ggml_reshape_2d(ctx, rows, C, W * H * N), ggml_reshape_2d(ctx, w, C, M), b);
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, M, W, H, N), 2, 0, 1, 3));
}

// The 2-D convolution of x [W, H, Cin, N] by w [KW, KH, Cin, M] in its im2col form at F32, the
// patches padded with zeros to whole vectors so that the product runs in blocks, plus the bias b
// [M] or null: [W', H', M, N].
ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* cols = ggml_im2col(ctx, w, x, stride, stride, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [K, W', H', N]
  const int64_t K = cols->ne[0], W = cols->ne[1], H = cols->ne[2], N = cols->ne[3], M = w->ne[3];
  ggml_tensor* k = ggml_reshape_2d(ctx, w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32), K, M);
  // Kernel and patches are widened alike with zeros, which add nothing to the sums. A 3x3 kernel
  // on one channel has K = 9 and gets 7 zeros, making 16; a multiple of 8 gets none.
  if (const int64_t extra = (8 - K % 8) % 8; extra > 0) {
    cols = ggml_pad(ctx, cols, int(extra), 0, 0, 0);
    k = ggml_pad(ctx, k, int(extra), 0, 0, 0);
  }
  // The patches are the first operand, so the result has positions in ne0 and output channels
  // last. The permute then swaps the channel and batch axes.
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], W * H * N), k);  // [W' H' N, M]
  y = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, W, H, N, M), 0, 1, 3, 2));
  return add_channel_bias(ctx, y, b);
}

// Depthwise stride-2, then pointwise, then ReLU.
ggml_tensor* dw_pw_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* dw_w, ggml_tensor* dw_b, ggml_tensor* pw_w,
                         ggml_tensor* pw_b, const PreEncodeOptions& opt, const char* prefix, const char* dw_name,
                         const char* pw_name, const char* relu_name) {
  const int p = opt.causal ? 0 : 1;
  x = causal_pad(ctx, x, opt.causal);
  ggml_tensor* y;
  // dw_direct rules out the CPU kernel even if row_dw is set. The kernel takes the bias itself;
  // the stock forms add it afterwards.
  if (!opt.dw_direct && opt.row_dw && vocrin::ggml_ext::depthwise_conv2d_supported(x, dw_w, dw_b, 2, 2, p, p)) {
    y = vocrin::ggml_ext::depthwise_conv2d(ctx, x, dw_w, dw_b, 2, 2, p, p);
  } else {
    y = opt.dw_direct ? graph::conv2d_f32(ctx, dw_w, x, 2, 2, p, p, 1, 1)
                      : graph::conv2d_dw(ctx, dw_w, x, 2, 2, p, p, 1, 1);
    y = add_channel_bias(ctx, y, dw_b);
  }
  name_stage(y, prefix, dw_name);
  // The plain product holds only for a 1x1 kernel whose input channels match y; other shapes go
  // through the general convolution.
  y = opt.pw_direct && pw_w->ne[0] == 1 && pw_w->ne[1] == 1 && pw_w->ne[2] == y->ne[2]
          ? pointwise_product(ctx, pw_w, pw_b, y)
          : add_channel_bias(ctx, ggml_conv_2d(ctx, pw_w, y, 1, 1, 0, 0, 1, 1), pw_b);
  name_stage(y, prefix, pw_name);
  y = ggml_relu(ctx, y);
  name_stage(y, prefix, relu_name);
  return y;
}

}  // namespace

namespace {

// Depthwise stride-2 over channel-inner rows, then pointwise as one product, then ReLU; null when
// the kernel does not take the operands.
ggml_tensor* dw_pw_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* dw_w, ggml_tensor* dw_b, ggml_tensor* pw_w,
                        ggml_tensor* pw_b) {
  // Passing a null input through lets the caller chain two stages and test only the final result.
  if (x == nullptr || !vocrin::ggml_ext::depthwise_conv2d_rows_supported(x, dw_w, dw_b, 2, 2, 1, 1)) return nullptr;
  ggml_tensor* y = vocrin::ggml_ext::depthwise_conv2d_rows(ctx, x, dw_w, dw_b, 2, 2, 1, 1);  // [C, W', H', N]
  const int64_t C = y->ne[0];
  // Giving up here is harmless for the graph: the depthwise node made above has no consumer and is
  // dropped with the attempt.
  if (pw_w->ne[0] != 1 || pw_w->ne[1] != 1 || pw_w->ne[2] != C || !ggml_is_contiguous(pw_w)) return nullptr;
  ggml_tensor* rows = ggml_reshape_2d(ctx, y, C, y->ne[1] * y->ne[2] * y->ne[3]);
  ggml_tensor* z = graph::chosen_linear(ctx, rows, ggml_reshape_2d(ctx, pw_w, C, pw_w->ne[3]), pw_b);
  return ggml_relu(ctx, ggml_reshape_4d(ctx, z, pw_w->ne[3], y->ne[1], y->ne[2], y->ne[3]));
}

// The three convolutions over channel-inner rows ([C, F, T, B]) by our kernels and products: no
// im2col copies and no transposes between them. [F', C, T', B] (a permuted view), or null when a
// kernel does not take the operands.
ggml_tensor* convolutions_as_rows(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel_t) {
  // The input has one channel, so putting that axis innermost is a mere reshape, with no data
  // moved.
  ggml_tensor* x = ggml_reshape_4d(ctx, mel_t, 1, mel_t->ne[0], mel_t->ne[1], mel_t->ne[3]);  // [1, F, T, B]
  if (!vocrin::ggml_ext::depthwise_conv2d_rows_supported(x, w.conv0_w, w.conv0_b, 2, 2, 1, 1)) return nullptr;
  ggml_tensor* y = vocrin::ggml_ext::depthwise_conv2d_rows(ctx, x, w.conv0_w, w.conv0_b, 2, 2, 1, 1, true);
  y = dw_pw_rows(ctx, y, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b);
  y = dw_pw_rows(ctx, y, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b);
  return y != nullptr ? ggml_permute(ctx, y, 1, 0, 2, 3) : nullptr;
}

}  // namespace

// Turns features [T, F] into encoder input with three stride-2 stages in time and frequency, then
// flattens F' * C per frame and projects it with out_w. Returns null on a width mismatch. With
// `masks`, the caller gets three inputs to fill, one for each stage's length.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* x, const PreEncodeOptions& opt,
                        const char* prefix, const char* encoder_name, PreEncodeMasks* masks) {
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [F, T, 1, B]
  name_stage(x, prefix, "mel_t");
  // [F', C, T', B]
  // The row path computes the same convolutions as the direct and im2col forms: it comes first.
  ggml_tensor* t =
      opt.row_dw && opt.pw_direct && !opt.causal && masks == nullptr ? convolutions_as_rows(ctx, w, x) : nullptr;
  // Taken when the kernels accepted the operands. The intermediate stages then have no names,
  // since they exist only in the branch below.
  const bool rows = t != nullptr;
  if (!rows) {
    const int p = opt.causal ? 0 : 1;
    ggml_tensor* in0 = causal_pad(ctx, x, opt.causal);
    ggml_tensor* y = opt.conv0_direct
                         ? add_channel_bias(ctx, ggml_conv_2d_direct(ctx, w.conv0_w, in0, 2, 2, p, p, 1, 1), w.conv0_b)
                         : conv2d_im2col_f32(ctx, w.conv0_w, w.conv0_b, in0, 2, p);
    name_stage(y, prefix, "conv0");
    y = ggml_relu(ctx, y);
    name_stage(y, prefix, "relu0");
    // Masking after each stage, not only at the end, keeps padded frames from reaching valid ones
    // through the next convolution.
    y = valid_mask(ctx, y, "pre_encode.valid_mask.s1", masks != nullptr ? &masks->valid_mask_s1 : nullptr);

    y = dw_pw_stage(ctx, y, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, opt, prefix, "conv2", "conv3", "relu3");
    y = valid_mask(ctx, y, "pre_encode.valid_mask.s2", masks != nullptr ? &masks->valid_mask_s2 : nullptr);
    y = dw_pw_stage(ctx, y, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, opt, prefix, "conv5", "conv6", "relu6");
    y = valid_mask(ctx, y, "pre_encode.valid_mask.s3", masks != nullptr ? &masks->valid_mask_s3 : nullptr);
    t = ggml_permute(ctx, y, 0, 2, 1, 3);
  }

  const int64_t width = t->ne[0] * t->ne[1];  // F' * C
  // A different number of mel bins or other padding shows up here. 80 bins and 256 channels give
  // 10 * 256 = 2560, but 11 * 256 = 2816 when causal.
  if (w.out_w != nullptr && width != w.out_w->ne[0]) {
    log_printf(VOCRIN_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               encoder_name != nullptr ? encoder_name : "conformer", static_cast<long long>(width),
               static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  const int64_t frames = t->ne[2], batch = t->ne[3];
  name_stage(t, prefix, "permuted");
  // t is a permuted view, and merging F' and C needs them adjacent in memory.
  t = ggml_cont(ctx, t);
  name_stage(t, prefix, "flat_pre");
  t = ggml_reshape_3d(ctx, t, width, frames, batch);
  name_stage(t, prefix, "flat");
  // Without a projection, the flattened frames are the result.
  if (w.out_w == nullptr) return t;
  if (rows) {  // the CPU's product, bias included
    t = graph::chosen_linear(ctx, t, w.out_w, w.out_b);
    name_stage(t, prefix, "out");
    return t;
  }
  t = ggml_mul_mat(ctx, w.out_w, t);
  // Asks for F32 precision in the product, so that back ends do not sum the half-precision weights
  // in F16.
  if (w.out_w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(t, GGML_PREC_F32);
  name_stage(t, prefix, "linear");
  if (w.out_b != nullptr) t = ggml_add(ctx, t, w.out_b);
  name_stage(t, prefix, "out");
  return t;
}

}  // namespace vocrin::conformer
