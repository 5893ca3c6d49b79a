#pragma once
// Causal attention over a sliding window on the CPU back end: the queries are the last Tq of the
// Tk positions, and query i (at position p = i + Tk - Tq) sees the keys j with j <= p and
// p - j < W. Blocks of queries visit only the key tiles their windows reach (no mask is read);
// the tiles on a window's edges are masked inside.
#include <ggml.h>

#include <cstdint>

namespace vocrin::ggml_ext {

// True when window_attention() takes these operands: F32 q [hd, Tq, H], k and v [hd, Tk, H] with
// contiguous rows (other strides free), hd up to 128 (padded to whole vectors inside),
// 1 <= Tq <= Tk, and a window of at least one position.
bool window_attention_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int64_t window);

// The attention output as F32 [hd, H, Tq] (heads of one query side by side). The query blocks are
// independent work items, so the result does not depend on the thread count.
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                              int64_t window);

}  // namespace vocrin::ggml_ext
