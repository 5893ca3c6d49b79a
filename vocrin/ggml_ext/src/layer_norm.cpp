// Mean, then the variance about it, then the scaled and shifted rows, sixteen values at a time;
// the threads take runs of rows.
#include "ggml_ext/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int64_t kRowsPerItem = 16;

[[maybe_unused]] float hsum(v16 v) {
  float s = 0.0f;
  for (int i = 0; i < kLanes; ++i) s += v[i];
  return s;
}

// The same sum of the lanes of a 16-value vector held as its two halves.
[[maybe_unused]] float hsum(v8 lo, v8 hi) {
  float s = 0.0f;
  for (int i = 0; i < 8; ++i) s += lo[i];
  for (int i = 0; i < 8; ++i) s += hi[i];
  return s;
}

void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const float* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;  // null: no shift
  float eps;
  const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&eps, &bits, sizeof eps);
  const int64_t E = x->ne[0], rows = ggml_nrows(x), vecs = E / kLanes;
  WorkItems items(dst, nth, (rows + kRowsPerItem - 1) / kRowsPerItem);
  for (int64_t it; items.next(it);) {
    for (int64_t r = it * kRowsPerItem; r < std::min(rows, (it + 1) * kRowsPerItem); ++r) {
      const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
      const float* xr =
          reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]);
      float* y = static_cast<float*>(dst->data) + r * E;
#if !defined(__AVX512F__) && defined(__AVX__)
      // The same sums lane by lane in the two halves of each 16-value vector, held in AVX
      // registers (16-lane values pass through memory there).
      const v8 x0 = splat8(xr[0]);
      v8 s0{}, s1{};
      for (int64_t c = 0; c < vecs; ++c) {
        s0 += load8(xr + c * kLanes) - x0;
        s1 += load8(xr + c * kLanes + 8) - x0;
      }
      const float m = xr[0] + hsum(s0, s1) / float(E);
      const v8 mean = splat8(m);
      v8 q0{}, q1{};
      for (int64_t c = 0; c < vecs; ++c) {
        const v8 d0 = load8(xr + c * kLanes) - mean, d1 = load8(xr + c * kLanes + 8) - mean;
        q0 += d0 * d0;
        q1 += d1 * d1;
      }
      const v8 scale = splat8(1.0f / std::sqrt(hsum(q0, q1) / float(E) + eps));
      for (int64_t c = 0; c < kLanes * vecs; c += 8)
        store8(y + c, (load8(xr + c) - mean) * scale * load8(w + c) + (b != nullptr ? load8(b + c) : v8{}));
#else
      // Summed about the first value: rows far from zero keep their digits.
      const v16 x0 = splat(xr[0]);
      v16 s{};
      for (int64_t c = 0; c < vecs; ++c) s += load(xr + c * kLanes) - x0;
      const v16 mean = x0 + splat(hsum(s) / float(E));
      v16 q{};
      for (int64_t c = 0; c < vecs; ++c) {
        const v16 d = load(xr + c * kLanes) - mean;
        q += d * d;
      }
      const v16 scale = splat(1.0f / std::sqrt(hsum(q) / float(E) + eps));
      for (int64_t c = 0; c < vecs; ++c)
        store(y + c * kLanes, (load(xr + c * kLanes) - mean) * scale * load(w + c * kLanes) +
                                  (b != nullptr ? load(b + c * kLanes) : v16{}));
#endif
    }
  }
}

bool vector_of(const ggml_tensor* t, int64_t n) {
  return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

bool layer_norm_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) return false;
  const int64_t E = x->ne[0];
  return E % kLanes == 0 && E > 0 && vector_of(w, E) && (b == nullptr || vector_of(b, E));
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  uint32_t bits;
  std::memcpy(&bits, &eps, sizeof bits);
  ggml_tensor* args[3] = {x, w, b};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args,
                                  b != nullptr ? 3 : 2, compute, GGML_N_TASKS_MAX,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
  return ggml_set_name(y, "ext.layer_norm");
}

}  // namespace vocrin::ggml_ext
