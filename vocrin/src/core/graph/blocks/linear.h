#pragma once
// Linear layers: w x (+ b) with F32 accumulation for F16 weights.
#include <ggml.h>

namespace vocrin::graph {

// The stock matrix product.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Whether our packed kernel beats the stock product for many tokens on this processor: on AVX-512,
// and on AVX2 with FMA, whose blocks of 6 tokens x 16 outputs fit its 16 registers (about 62
// against the stock product's 54 GFLOP/s; the families' encoders run 10-20 % faster with it).
// Elsewhere the stock product. VOCRIN_PACKED_LINEAR=1 forces the packed kernel,
// VOCRIN_NO_PACKED_LINEAR=1 the stock product.
bool packed_product_pays();
// Our fused CPU kernel where it takes the shapes and types, else `linear`.
ggml_tensor* fused_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Activation rows a multiple of 4 KiB apart (widths of 1024, 2048, 4096 floats) fall into one set
// of the L1 cache: our product, reading a block of tokens from them, evicts its own activations and
// runs at about half its speed. spaced_rows copies F32 x [K, N] (contiguous rows) into rows 16
// floats longer, as a view [K, N]; product_rows does so for the activations of our product by w
// when their rows conflict and w is wide enough (256 outputs on) that the copy costs little
// beside the product, else returns x. fused_linear takes its activations through product_rows.
ggml_tensor* spaced_rows(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* product_rows(ggml_context* ctx, ggml_tensor* x, const ggml_tensor* w);
// `fused_linear` where the packed kernel pays on this processor, else the stock product (our
// few-token kernel on weights as they are stored either way).
ggml_tensor* chosen_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// `chosen_linear` for a stream chunk of a few frames, with a model's F32 weights through their kept
// packed copy from two frames on (few_tokens_copy_pays): the first chunk pays their packing.
ggml_tensor* chunk_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// The stock product, except for a model's Q8_0 weights where our kernel multiplies them through
// integer dot products (q8_activations_quantised): faster than the stock Q8_0 product at every
// count of tokens, with the same quantised activations. For blocks whose F32 products stay stock.
ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// chosen_linear over every row of x [in, n, m, ...] as one matrix of rows (windows of frames, not
// utterances of a batch): [out, n, m * ...].
ggml_tensor* chosen_rows_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// Our packed kernel takes weights of whole panels of 32 rows only. A model's weight [K, M] with M
// not a multiple of 32 (a CTC head of a vocabulary and a blank) as a tensor of its own over the
// bytes of its first M - M % 32 rows, made in `ctx` (a context without data of its own that lives
// as long as the weights): the kernel keeps that part packed like the model's other weights. Null
// when M is a multiple of 32 or below 64, or w has no buffer.
ggml_tensor* whole_panels(ggml_context* ctx, ggml_tensor* w);
// chosen_linear(x, w, b) with the first head->ne[1] rows of w by `head` (whole_panels of w) and the
// rest by the stock product, side by side in each row: [M, N]. Without a head, chosen_linear.
ggml_tensor* split_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* head, ggml_tensor* b);

// x + y; computed by y's own product when y is our fused linear node (then y is returned).
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y);

// A pointwise convolution's weight [1, in, out] as the matrix [in, out] (a matrix as it is).
ggml_tensor* pointwise_matrix(ggml_context* ctx, ggml_tensor* w);
// A model's pointwise convolution weight [1, in, out] made the matrix [in, out] in place (the
// same bytes), once at load: our kernel then keeps its packed copy as it does for the model's
// other weights (a reshaped view is a new tensor in every graph). Other tensors stay as they are.
void flatten_pointwise(ggml_tensor* w);

// Which of the two a block uses for its projections.
using LinearFn = ggml_tensor* (*)(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// The product for activations of B utterances: the chosen kernel takes one utterance's rows, a
// batch keeps the stock product.
inline LinearFn utterance_linear(int64_t B) { return B == 1 ? chosen_linear : linear; }

}  // namespace vocrin::graph
