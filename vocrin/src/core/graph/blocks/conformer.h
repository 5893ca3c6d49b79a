#pragma once
// The conformer block with relative-position attention, its convolution module and the
// convolutional subsampling in front of it. They only add nodes to a graph; dimensions are
// ne0-first.
#include <ggml.h>

#include <cstdint>

#include "core/graph/blocks/linear.h"
#include "core/graph/tap.h"

namespace vocrin {

namespace conformer {

struct LayerWeights {
  ggml_tensor *ff1_norm_w = nullptr, *ff1_norm_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr,
              *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr, *pos_w = nullptr,
              *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr,
              *dw_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr, *bn_scale = nullptr, *bn_shift = nullptr,
              *conv_ln_w = nullptr, *conv_ln_b = nullptr;
  ggml_tensor *ff2_norm_w = nullptr, *ff2_norm_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr,
              *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
};

constexpr int32_t kKvTypeAuto = 43;  // F16 when k_w is not F32, else no conversion

struct Config {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t kernel = 0;
  int32_t kv_type = 0;  // ggml type for K and V before flash attention; 0: none
  bool use_flash = false;
  bool direct_pw = false;
  bool reserved0 = false;
  bool direct_dw = false;
  bool row_dw = false;  // with direct_pw and no conv cache: the depthwise step on channel-inner rows
  int32_t att_left = -1, att_right = -1;  // both >= 0: limited context window
  int32_t mask_mode = 0;                  // 1: add att_mask to the scores
  ggml_tensor* att_mask = nullptr;
  ggml_tensor* pad_mask = nullptr;
  int32_t conv_pad_left = -1, conv_pad_right = -1;  // either negative: both (k - 1) / 2
  ggml_tensor* conv_valid_mask = nullptr;
  int32_t conv_norm_kind = 0;  // 1: layer norm, else folded batch norm
  ggml_tensor* att_cache = nullptr;
  ggml_tensor* att_cache_out = nullptr;
  ggml_tensor* conv_cache = nullptr;
  ggml_tensor* conv_cache_out = nullptr;
  void* reserved1 = nullptr;
  ggml_tensor* k_cache = nullptr;
  ggml_tensor* v_cache = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;
  ggml_cgraph* graph = nullptr;
  // The product of the attention projections and of the direct pointwise convolutions; a
  // pointwise weight of two dimensions [in, out] is taken as it is, else it is reshaped.
  graph::LinearFn project = graph::linear;
};

struct PreEncodeWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *conv3_w = nullptr,
              *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr, *conv6_w = nullptr, *conv6_b = nullptr,
              *out_w = nullptr, *out_b = nullptr;
};

struct PreEncodeOptions {
  bool pw_direct = false;  // the pointwise convolutions as plain products
  bool conv0_direct = false;
  bool reserved2 = false;
  bool dw_direct = false;
  bool causal = false;
  // The convolutions over channel-inner rows by the CPU kernels where they take them (with
  // pw_direct, not causal, no masks), before the direct forms; else the depthwise steps by the
  // CPU kernel without dw_direct.
  bool row_dw = false;
};

struct PreEncodeMasks {
  ggml_tensor *valid_mask_s1 = nullptr, *valid_mask_s2 = nullptr, *valid_mask_s3 = nullptr;
};

// x + 0.5 * FFN(LN(x)) with SiLU; `project` makes the two products.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b,
                          graph::LinearFn project = graph::linear);
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);
// With k_pre and v_pre the keys and values are given; k_before and v_before (a stream's cache) come
// before them.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                          const Config& cfg, ggml_tensor* q_src = nullptr, ggml_tensor* k_pre = nullptr,
                          ggml_tensor* v_pre = nullptr, ggml_tensor* k_before = nullptr,
                          ggml_tensor* v_before = nullptr);
// Taps "after_ff1", "after_attn", "after_conv", "after_ff2" and "out" (give the tap the layer's scope).
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w, const Config& cfg,
                   const graph::Tap& tap = {});
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* x, const PreEncodeOptions& opt,
                        const char* prefix, const char* encoder_name, PreEncodeMasks* masks);

}  // namespace conformer

}  // namespace vocrin
