#pragma once
// Granite conformer attention inside fixed blocks of frames, with Shaw relative positions.
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "core/graph/blocks/linear.h"

namespace vocrin {

namespace granite_conformer {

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

// 1 for the first min(T, lengths[b]) frames of each utterance, 0 after: B rows of T values.
std::vector<float> frame_mask(int32_t T, const std::vector<int32_t>& lengths, int32_t B);

// Frames of mel-major features x (mels rows of T values), each frame followed by its three-point
// delta 0.5 (x[t + 1] - x[t - 1]) with replicated edges when `deltas`, and `stack` consecutive
// frames in one row: T / stack rows of stack x mels x (deltas ? 2 : 1) values.
std::vector<float> stack_frames(const std::vector<float>& x, int32_t mels, int32_t T, int32_t stack, bool deltas);

}  // namespace granite_conformer

}  // namespace vocrin
