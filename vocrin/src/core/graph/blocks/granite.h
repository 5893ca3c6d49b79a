#pragma once
// Granite conformer attention inside fixed blocks of frames, with Shaw relative positions.
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "core/graph/blocks/linear.h"
#include "core/graph/tap.h"
#include "core/names.h"

namespace vocrin {

namespace granite_conformer {

// One conformer block of the Granite encoders as their files store it: the fused key and value
// projection, the relative-position table, the batch norm (folded at load into scale and shift).
struct BlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr,
              *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *kv_w = nullptr, *out_w = nullptr,
              *out_b = nullptr, *rel_pos_emb = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr,
              *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

// The widths a block's rows name: model, feed-forward, attention (and twice it), head, the
// relative-position rows, the convolution's channels (and twice them) and its kernel.
struct BlockDims {
  Dim hidden, ffn, attn, attn2, head_dim, rel_rows, conv, conv2, kernel;
};

// A block's rows; the leaf names join the module and the weight with `sep` ('.': "ff1.up.weight",
// "attn.kv.weight", "conv.bn.running_mean"; '_': "ff1_up.weight" ...).
std::vector<TensorRow<BlockWeights>> block_rows(const BlockDims& d, char sep);

struct BlockShape {
  int32_t n_heads = 0, head_dim = 0, kernel = 0;
  int64_t conv_channels = 0;
  int32_t block_size = 0, n_blocks = 0;
  int64_t frames = 0;  // T_enc, at most n_blocks x block_size
  float eps = 1e-5f;
};

// One block of x [d, T]: the first feed-forward, the block attention (see shaw_block_attn, over
// the distance rows `pos_rows`), the convolution module, the second feed-forward and the closing
// norm; taps "post_ff1", "post_attn", "post_conv" and "post_ff2" after each (none with a tap that
// neither keeps nor calls back). Null when the attention is.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockShape& s, ggml_tensor* zero_pad,
                   ggml_tensor* block_mask, ggml_tensor* pos_rows, graph::LinearFn project,
                   const graph::Tap& tap = graph::Tap{nullptr, nullptr, false, {}});

struct AttnWeights {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *wq = nullptr, *wkv = nullptr, *rel_pos_emb = nullptr,
              *out_w = nullptr, *out_b = nullptr;
};

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* pair_index,
                             ggml_tensor* block_mask, const AttnWeights& w, int32_t n_heads, int32_t head_dim,
                             float eps, int32_t block_size, int32_t n_blocks, int64_t T_enc,
                             ggml_tensor* dist_index = nullptr, graph::LinearFn project = graph::linear);

// 0.5 x (x[2j] + x[2j + 1]) for j < T / 2 of x [d, T, B]: [d, T / 2, B].
ggml_tensor* pair_pool(ggml_context* ctx, ggml_tensor* x);

// The rows of the relative-position table that blocks of C frames read: 2C - 1 entries,
// entry k = max_pos + clamp(C - 1 - k, -C, C) (the dist_index of shaw_block_attn).
std::vector<int32_t> position_rows(int32_t C, int32_t max_pos);

// Additive key masks of blocks of C frames over a sequence of T frames: C x C values per block,
// n_blocks blocks per utterance, B utterances in order; -1e30 where the key's frame j * C + k lies
// at or beyond the utterance's length (min(T, lengths[b]); T for every utterance without lengths).
std::vector<float> block_pad_mask(int32_t C, int32_t T, int32_t n_blocks, const std::vector<int32_t>& lengths,
                                  int32_t B);

// The additive mask of a last block of c frames of which the first `valid` are frames: -inf at
// the keys past them for every query (c x c values, all 0 when the block is whole).
std::vector<float> last_block_mask(int32_t c, int32_t valid);

// 1 for the first min(T, lengths[b]) frames of each utterance, 0 after: B rows of T values.
std::vector<float> frame_mask(int32_t T, const std::vector<int32_t>& lengths, int32_t B);

// Frames of mel-major features x (mels rows of T values), each frame followed by its three-point
// delta 0.5 (x[t + 1] - x[t - 1]) with replicated edges when `deltas`, and `stack` consecutive
// frames in one row: T / stack rows of stack x mels x (deltas ? 2 : 1) values.
std::vector<float> stack_frames(const std::vector<float>& x, int32_t mels, int32_t T, int32_t stack, bool deltas);

}  // namespace granite_conformer

}  // namespace vocrin
