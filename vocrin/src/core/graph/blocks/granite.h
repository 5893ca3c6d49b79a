#pragma once
// Granite conformer attention inside fixed blocks of frames, with Shaw relative positions.
#include <ggml.h>

#include <cstdint>

namespace vocrin {

namespace granite_conformer {

struct AttnWeights {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *wq = nullptr, *wkv = nullptr, *rel_pos_emb = nullptr,
              *out_w = nullptr, *out_b = nullptr;
};

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* pair_index,
                             ggml_tensor* block_mask, const AttnWeights& w, int32_t n_heads, int32_t head_dim,
                             float eps, int32_t block_size, int32_t n_blocks, int64_t T_enc,
                             ggml_tensor* dist_index = nullptr);

}  // namespace granite_conformer

}  // namespace vocrin
