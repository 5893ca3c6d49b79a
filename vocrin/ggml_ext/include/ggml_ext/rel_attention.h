#pragma once
// Dense multi-head attention with an additive relative-position term on the CPU back end (the
// conformer's attention): for query i and key j of every head,
//   score(i, j) = qu_i . k_j + qv_i . pos_(offset + j - i) + the masks' (i, j) values,
// and softmax(scale * score) v. A position row outside the table gives -inf, and so does a mask
// value below -1e20 once scaled: the key takes no part; a query that no key is left for gives zeros.
#include <ggml.h>

namespace vocrin::ggml_ext {

struct RelPositions {
  ggml_tensor* qv = nullptr;   // F32 [hd, Tq, H, B]: the queries of the position term
  ggml_tensor* pos = nullptr;  // F32 [hd, L, H]: the projected position rows of every head; [hd, L, 1]: one
                               // table for all of them
  int64_t offset = 0;          // key j of query i reads row offset + j - i
};

// Keys and values in front of k and v (a stream's cache), F32 [hd, Tp, H, B]: the keys are
// [prefix; k] without their concatenation being built. Null: none.
struct KvPrefix {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};

// True when rel_attention() takes these operands: F32 qu and qv [hd, Tq, H, B], k and v
// [hd, Tk, H, B] and pos [hd, L, H or 1] with contiguous rows (other strides free), hd up to 128, and
// up to two additive F32 masks (null: none) of [Tk, Tq or 1, 1, B or 1] with contiguous rows; Tk
// counts the prefix's keys too.
bool rel_attention_supported(const ggml_tensor* qu, const ggml_tensor* k, const ggml_tensor* v,
                             const RelPositions& rel, const ggml_tensor* mask0, const ggml_tensor* mask1,
                             const KvPrefix& prefix = {});

// The attention output as F32 [hd, H, Tq, B] (heads of one query side by side). The result does
// not depend on the thread count.
ggml_tensor* rel_attention(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* k, ggml_tensor* v,
                           const RelPositions& rel, ggml_tensor* mask0, ggml_tensor* mask1, float scale,
                           const KvPrefix& prefix = {});

}  // namespace vocrin::ggml_ext
