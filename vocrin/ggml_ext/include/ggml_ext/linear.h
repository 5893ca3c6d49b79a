#pragma once
// Dense linear layer on the CPU back end (F32 weights, or a model's F16 or Q8_0 weights kept in
// their own type and widened to F32 a panel at a time; Q8_0 ones, and with AVX2 Q4_K, Q5_K and
// Q6_K ones, multiplied in integer form with quantised activations where the machine has integer
// dot products), y = act(w x + b) (+ r), for activations of many
// tokens: weight panels of 32 output rows multiplied with 14 tokens at a time. A model's weights
// are packed once, on first use, into a kept copy; other weights are packed by each run.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>

namespace vocrin::ggml_ext {

// The activation after the bias (GELU with the error function, x sigmoid(x), max(x, 0)).
enum class Activation { none, gelu_erf, silu, relu };

// True when linear() takes these operands: F32 (or a model's F16 or Q8_0, and with AVX2 Q4_K, Q5_K
// or Q6_K) contiguous w [K, M] with M a multiple of 32, F32 x [K, N] with contiguous rows and
// N >= 32, b null or F32 [M]. (K-quant weights past a bound on their packed copies take the stock
// product inside linear().)
bool linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// F32 [M, N]: y(m, n) = act(sum_k w(k, m) x(k, n) + b(m)).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                    Activation act = Activation::none);

// linear() with its output rows 16 floats longer than M, as a view [M, N] (the padding is never
// written). Rows a multiple of 4 KiB apart fall into one set of the L1 cache, so a product that
// takes such rows as its activations evicts its own block of tokens; spaced rows do not.
ggml_tensor* spaced_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                           Activation act = Activation::none);

// The three products w[i] x + b[i] (weights of one shape [K, M] and type, biases null or [M]) in one
// node: F32 [3M, N], the three outputs side by side in each row. Only for a model's weights (they
// are packed together once); else null, and nothing is made.
ggml_tensor* linear3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]);

// y + r computed by y itself, when y is a linear() node without a residual yet and r an F32
// [M, N] with contiguous rows: returns y. Else null (nothing changed). Call it before y has other
// readers.
ggml_tensor* add_into_linear(ggml_tensor* y, ggml_tensor* r);

// The same products for a few tokens (a decoder step, a stream's chunk). A model's weights (those
// linear() takes) from their kept packed copy, as linear() multiplies them; other weights straight
// as they are stored: rows of 4 outputs against every token at once. Both accumulate in F32.
constexpr int64_t kMaxFewTokens = 31;
constexpr int64_t kMaxStepTokens = 4;  // tokens of weights that are not a model's
// True when token_linear() takes these operands: F32 x [K, N] with contiguous rows and
// 1 <= N <= kMaxFewTokens, b null or F32 [M], and either a model's w linear() takes or F32 or F16
// contiguous w [K, M] with K a multiple of 16, M of 4 and N <= kMaxStepTokens.
bool token_linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
// True when token_linear() takes these operands and is faster than the stock product with them.
bool token_linear_pays(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
// True when token_linear() takes these operands through the weights' kept packed copy.
bool token_linear_kept(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
// True for a model's F32 weights and 2 to kMaxFewTokens tokens that linear() takes through their
// kept packed copy: faster than the stock product from two tokens, but token_linear_pays() keeps
// two and three tokens stock so that a step of so few tokens never makes a copy the load did not.
bool few_tokens_copy_pays(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);
// F32 [M, N]: y(m, n) = act(sum_k w(k, m) x(k, n) + b(m)); add_into_linear() takes it like linear().
ggml_tensor* token_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                          Activation act = Activation::none);
// The three products of one node, as linear3() (any weights token_linear() takes, of one shape).
ggml_tensor* token_linear3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]);

// True when the products of a model's Q8_0 weights quantise the activations to 8 bits per block of
// 32 values (as the stock Q8_0 product does) and multiply bytes (AVX-512 VNNI); false when they
// come within F32 rounding of the widened weights' product: the weights widened to F32, or
// (AVX2) multiplied in integer form with activations quantised to 16 bits.
bool q8_activations_quantised();

// Frees the kept packed copies of the weights in `weights` (call it when that buffer goes).
void release_packed_weights(ggml_backend_buffer_t weights) noexcept;
// How many kept packed copies there are.
size_t packed_weight_copies();

}  // namespace vocrin::ggml_ext
