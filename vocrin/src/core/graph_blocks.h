#pragma once
// Shared graph builders of the model families: normalisation, convolutions, the conformer block
// with relative-position attention and its subsampling stack, SAN-M layers, and Granite block
// attention. They only add nodes to a graph; dimensions are ne0-first.
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace vocrin {

// VOCRIN_CONV_* style switches: true when `force` holds, else `def` unless `disable` holds.
bool env_override(const char* force, const char* disable, bool def);
// Pointwise convolutions as plain products: forced/disabled by VOCRIN_CONV_DIRECT_PW /
// VOCRIN_CONV_NO_DIRECT_PW, else on unless the backend name contains "Vulkan".
bool use_direct_pointwise_conv(const char* backend_name);

// Sinusoidal positions, N rows of D values (positions start at 1); zero when D < 4 or N < 1.
void sinusoidal_positions(std::vector<float>& out, int32_t D, int32_t N);

namespace graph {

ggml_tensor* set_name(ggml_tensor* t, const char* name);
// norm(x, 1e-5) * w (+ b).
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// w x (+ b); F32 accumulation for F16 weights.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// kernel [k, Cin, Cout], x [T, Cin, B] -> [T', Cout, B] (im2col and one product).
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad, int dilation);
// Depthwise 2-D convolution, im2col form: kernel [KW, KH, 1, C], x [W, H, C, N] -> [W', H', C, N].
ggml_tensor* conv2d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                       int d0, int d1);
// The same by the direct depthwise kernel (F32 kernel).
ggml_tensor* conv2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                        int d0, int d1);
// kernel [k, 1, C], x [T, C, B] -> [T', C, B].
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                              int dilation);
// x [T, C, ...] * scale[C] + shift[C].
ggml_tensor* channel_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
// Transformer-XL relative shift of s [L, R, N, M].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s);

}  // namespace graph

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
};

// Called after each step of a block with its stage name.
struct StageHook {
  void (*fn)(void* user, const char* stage, ggml_tensor* t, ggml_context* ctx) = nullptr;
  void* user = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *conv3_w = nullptr,
              *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr, *conv6_w = nullptr, *conv6_b = nullptr,
              *out_w = nullptr, *out_b = nullptr;
};

struct PreEncodeOptions {
  bool reserved0 = false;
  bool conv0_direct = false;
  bool reserved2 = false;
  bool dw_direct = false;
  bool causal = false;
};

struct PreEncodeMasks {
  ggml_tensor *valid_mask_s1 = nullptr, *valid_mask_s2 = nullptr, *valid_mask_s3 = nullptr;
};

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b);
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                          const Config& cfg, ggml_tensor* q_src = nullptr, ggml_tensor* k_pre = nullptr,
                          ggml_tensor* v_pre = nullptr);
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w, const Config& cfg,
                   const StageHook* hook);
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* x, const PreEncodeOptions& opt,
                        const char* prefix, const char* encoder_name, PreEncodeMasks* masks);

}  // namespace conformer

namespace sanm {

struct LayerWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr, *qkv_w = nullptr, *qkv_b = nullptr, *out_w = nullptr,
              *out_b = nullptr, *fsmn_w = nullptr, *norm2_w = nullptr, *norm2_b = nullptr, *ff_w1 = nullptr,
              *ff_b1 = nullptr, *ff_w2 = nullptr, *ff_b2 = nullptr;
};

struct Config {
  int32_t n_heads = 0;
  int32_t n_feat = 0;
  int32_t fsmn_kernel = 0;
  ggml_tensor* att_mask = nullptr;
  ggml_tensor* fsmn_mask = nullptr;
  int32_t use_flash = 0;
};

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t k, ggml_tensor* mask);
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w);
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);
ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);

}  // namespace sanm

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
