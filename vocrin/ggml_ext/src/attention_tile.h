#pragma once
// The attention kernels' product of a tile's probabilities with its values, in eight-lane registers.
#include <cstdint>

#include "vec.h"

namespace vocrin::ggml_ext {

// acc rows g .. g + QI = alpha * acc + sum over the tile's n keys of p[j][g + r] v_j, with the
// probabilities of key j and query q at st[j * Block + q * QStride] ([key][Block queries], or
// [query][key] with Block 1) and the values vt as rows of NV * kLanes, `vs` floats apart.
template <int NV, int QI, int Block, int QStride = 1>
inline void tile_weighted_values(const float* st, const float* vt, int64_t n, int g, const float* alpha, float* acc,
                                 int64_t vs = NV * kLanes) {
  constexpr int64_t hd = NV * kLanes;
  for (int c = 0; c < NV; ++c) {
    v8 o[QI][2];
    for (int r = 0; r < QI; ++r) {
      const v8 s = splat8(alpha[g + r]);
      o[r][0] = load8(acc + (g + r) * hd + c * kLanes) * s;
      o[r][1] = load8(acc + (g + r) * hd + c * kLanes + 8) * s;
    }
    for (int64_t j = 0; j < n; ++j) {
      const v8 v0 = load8(vt + j * vs + c * kLanes), v1 = load8(vt + j * vs + c * kLanes + 8);
      const float* p = st + j * Block + g * QStride;
      for (int r = 0; r < QI; ++r) {
        const v8 pr = splat8(p[r * QStride]);
        o[r][0] += pr * v0;
        o[r][1] += pr * v1;
      }
    }
    for (int r = 0; r < QI; ++r) {
      store8(acc + (g + r) * hd + c * kLanes, o[r][0]);
      store8(acc + (g + r) * hd + c * kLanes + 8, o[r][1]);
    }
  }
}

}  // namespace vocrin::ggml_ext
