#pragma once
// SAN-M encoder layers: self-attention whose value path also feeds an FSMN memory block.
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "core/graph/blocks/linear.h"
#include "core/names.h"

namespace vocrin {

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
  graph::LinearFn project = graph::linear;  // the projections' product
};

constexpr float kLayerNormEps = 1e-12f;

// The shared layer norm with SAN-M's epsilon.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t k, ggml_tensor* mask);
// project(attention) + memory (+ residual when not null).
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg,
                            ggml_tensor* residual);
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w);
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, graph::LinearFn project);
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);
ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg);

// A layer's weight-table rows ("norm_attn.weight" ... "ffn.fc2.bias") over an input `in` wide;
// the other widths are those `model`, `ffn` and `kernel` (the memory's kernel) name.
std::vector<TensorRow<LayerWeights>> layer_rows(Dim in, int8_t model, int8_t ffn, int8_t kernel);

}  // namespace sanm

}  // namespace vocrin
