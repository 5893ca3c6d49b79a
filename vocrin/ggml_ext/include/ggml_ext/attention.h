#pragma once
// Dense multi-head attention on the CPU back end: softmax(scale * q k^T) v for every head, with
// the full score rows of a block of queries kept in per-thread scratch (no mask).
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when attention() takes these operands: F32 q [hd, Tq, H], k and v [hd, Tk, H] with
// contiguous rows (other strides free), hd up to 128 (padded to whole vectors inside), at least
// kMinQueries queries, and no mask.
constexpr int64_t kMinQueries = 16;
bool attention_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask);

// The attention output as F32 [hd, H, Tq] (heads of one query side by side).
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale);

}  // namespace vocrin::ggml_ext

namespace vocrin::ggml_ext {

// One query per head over the keys of a cache (a decoder step), for B sequences: F32 q
// [hd, 1, H, B], k and v [hd, Tk, Hkv, B] (H a multiple of Hkv) both F32 or both F16 with
// contiguous rows (other strides free), hd up to 128 (padded to whole vectors inside), mask null
// or F16 whose first row of each sequence (or of all) holds at least Tk values (-inf: the key
// takes no part).
bool step_attention_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                              const ggml_tensor* mask);

// The attention output as F32 [hd, H, 1, B]. The threads share the keys of every sequence and
// head in chunks; the thread that finishes last merges the chunks, so the result does not depend
// on the thread count.
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale);

}  // namespace vocrin::ggml_ext
