// Sliding-window attention in blocks of 48 queries of one head, over tiles of up to 64 keys with a
// running maximum and sum. A block visits the keys from its first query's window start to its last
// query, in tiles that begin at a key group; a tile inside every query's window takes no mask, a
// tile on an edge sets the scores of the keys a query does not see to -inf and their
// probabilities to zero. A first node packs the keys and values of every head: keys in groups of
// eight as [hd][8], values as contiguous rows (zero padded to whole vectors).
#include "ggml_ext/window_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "attention_tile.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kBlock = 48;             // queries per work item
constexpr int kKeys = 8;               // keys per packed group
constexpr int64_t kTile = 64;          // keys per tile
constexpr int kU = 4, kI = 3;          // scores in blocks of four keys against three query vectors of eight
constexpr int kQI = 6;                 // queries per pass over a tile's values
constexpr float kLog2e = 1.44269504f;  // scores are kept in base 2
constexpr float kShut = -1.0e30f;      // scores below this belong to keys outside the window
constexpr int64_t kMaxHd = 8 * kLanes;

struct Scratch {
  alignas(64) float qt[kMaxHd * kBlock];   // the block's scaled queries as [hd][kBlock]
  alignas(64) float acc[kBlock * kMaxHd];  // its output rows
  alignas(64) float st[kTile * kBlock];    // one tile's scores, then probabilities, as [key][query]
};

const float* row(const ggml_tensor* t, int64_t i, int64_t h) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + h * t->nb[2]);
}

int64_t key_groups(int64_t Tk) { return (Tk + kKeys - 1) / kKeys; }
int64_t padded(int64_t hd) { return (hd + kLanes - 1) / kLanes * kLanes; }
int64_t packed_head_size(int64_t hp, int64_t Tk) { return key_groups(Tk) * kKeys * hp + Tk * hp; }

// dst [packed_head_size, H] from k and v, zeros in the padding; the threads split the key rows.
void pack(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* v = dst->src[1];
  const int64_t hd = k->ne[0], hp = padded(hd), Tk = k->ne[1], H = k->ne[2], rows = H * Tk;
  for (int64_t w = rows * ith / nth; w < rows * (ith + 1) / nth; ++w) {
    const int64_t h = w / Tk, j = w % Tk;
    float* head = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]);
    float* kd = head + (j / kKeys) * hp * kKeys + j % kKeys;
    const float* kr = row(k, j, h);
    for (int64_t d = 0; d < hd; ++d) kd[d * kKeys] = kr[d];
    for (int64_t d = hd; d < hp; ++d) kd[d * kKeys] = 0.0f;
    if (j % kKeys == 0)  // the missing keys of a last, partial group are zero
      for (int64_t u = std::min<int64_t>(kKeys, Tk - j); u < kKeys; ++u)
        for (int64_t d = 0; d < hp; ++d) kd[d * kKeys + u] = 0.0f;
    float* vd = head + key_groups(Tk) * kKeys * hp + j * hp;
    std::memcpy(vd, row(v, j, h), size_t(hd) * sizeof(float));
    std::fill(vd + hd, vd + hp, 0.0f);
  }
}

// st[u][..] = qt^T k_(j + u) for the eight keys of one packed group, over the first IB blocks of
// three query vectors.
template <int NV, int IB>
void scores(const float* qt, const float* kg, float* st) {
  constexpr int64_t hd = NV * kLanes;
  for (int i0 = 0; i0 < IB * kI; i0 += kI)
    for (int u0 = 0; u0 < kKeys; u0 += kU) {
      v8 a[kU][kI] = {};
      for (int64_t d = 0; d < hd; ++d) {
        v8 q[kI];
        for (int i = 0; i < kI; ++i) {
          q[i] = load8(qt + d * kBlock + (i0 + i) * 8);
#if defined(__AVX__) && !defined(__AVX512F__)
          __asm__("" : "+x"(q[i]));  // held in a register: read once per d
#endif
        }
        for (int u = 0; u < kU; ++u) {
          const v8 kv = splat8(kg[d * kKeys + u0 + u]);
          for (int i = 0; i < kI; ++i) a[u][i] += kv * q[i];
        }
      }
      for (int u = 0; u < kU; ++u)
        for (int i = 0; i < kI; ++i) store8(st + (u0 + u) * kBlock + (i0 + i) * 8, a[u][i]);
    }
}

struct Window {
  int64_t Tk, offset, W;  // query i stands at position i + offset
};

template <int NV>
void run_block(const ggml_tensor* q, const float* kp, ggml_tensor* dst, float scale, const Window& win, int64_t h,
               int64_t i0, Scratch& sc) {
  constexpr int64_t hd = NV * kLanes;
  constexpr int kV = kBlock / kLanes;  // 16-lane vectors of queries
  const int64_t Tq = q->ne[1], H = q->ne[2], hq = q->ne[0], Tk = win.Tk, W = win.W;
  const int nq = int(std::min<int64_t>(kBlock, Tq - i0));
  const int groups = (nq + kQI - 1) / kQI;
  const int64_t p_first = i0 + win.offset, p_last = p_first + nq - 1;
  const int64_t j_begin = std::max<int64_t>(0, p_first - W + 1) / kKeys * kKeys, j_end = std::min(Tk, p_last + 1);
  std::fill(sc.qt, sc.qt + hd * kBlock, 0.0f);
  for (int r = 0; r < nq; ++r) {
    const float* qp = row(q, i0 + r, h);
    for (int64_t d = 0; d < hq; ++d) sc.qt[d * kBlock + r] = qp[d] * scale * kLog2e;
  }
  std::fill(sc.acc, sc.acc + kBlock * hd, 0.0f);
  alignas(64) float alpha[kBlock];
  v16 m[kV], l[kV];
  for (int i = 0; i < kV; ++i) {
    m[i] = splat(-3.0e38f);
    l[i] = v16{};
  }
  for (int64_t j0 = j_begin; j0 < j_end; j0 += kTile) {
    const int64_t n = std::min(kTile, j_end - j0);
    for (int64_t u = 0; u < n; u += kKeys) {
      const float* kg = kp + (j0 + u) / kKeys * hd * kKeys;
      if (nq > kI * 8) scores<NV, 2>(sc.qt, kg, sc.st + u * kBlock);
      else scores<NV, 1>(sc.qt, kg, sc.st + u * kBlock);
    }
    // Inside every window: the tile starts at or after the last query's first key and ends at or
    // before the first query.
    const bool edge = j0 < p_last - W + 1 || j0 + n - 1 > p_first;
    if (edge)
      for (int64_t t = 0; t < n; ++t) {
        const int64_t j = j0 + t;
        float* s = sc.st + t * kBlock;
        for (int r = 0; r < nq; ++r) {
          const int64_t p = p_first + r;
          if (j > p || p - j >= W) s[r] = -INFINITY;
        }
      }
    v16 mx[kV];
    for (int i = 0; i < kV; ++i) mx[i] = m[i];
    for (int64_t t = 0; t < n; ++t)
      for (int i = 0; i < kV; ++i) mx[i] = vmax(mx[i], load(sc.st + t * kBlock + i * kLanes));
    for (int i = 0; i < kV; ++i) {
      const v16 a = vexp2_nonpositive(m[i] - mx[i]);
      store(alpha + i * kLanes, a);
      l[i] *= a;
      m[i] = mx[i];
    }
    const v16 zero{}, shut = splat(-kShut);
    for (int64_t t = 0; t < n; ++t)
      for (int i = 0; i < kV; ++i) {
        float* s = sc.st + t * kBlock + i * kLanes;
        const v16 x = load(s);
        v16 e = vexp2_nonpositive(x - m[i]);
        if (edge) e = if_negative(x + shut, zero, e);  // keys outside the window add nothing
        store(s, e);
        l[i] += e;
      }
    const float* vt = kp + key_groups(Tk) * kKeys * hd + j0 * hd;
    for (int g = 0; g < groups; ++g) tile_weighted_values<NV, kQI, kBlock>(sc.st, vt, n, g * kQI, alpha, sc.acc);
  }
  alignas(64) float sums[kBlock];
  for (int i = 0; i < kV; ++i) store(sums + i * kLanes, l[i]);
  float* out0 = static_cast<float*>(dst->data) + (i0 * H + h) * hq;
  for (int r = 0; r < nq; ++r) {
    const v16 s = splat(sums[r] > 0.0f ? 1.0f / sums[r] : 0.0f);
    float* o = out0 + r * H * hq;
    for (int c = 0; c < NV; ++c) {
      const v16 y = load(sc.acc + r * hd + c * kLanes) * s;
      if ((c + 1) * kLanes <= hq) {
        store(o + c * kLanes, y);
      } else {
        float lanes[kLanes];
        store(lanes, y);
        std::memcpy(o + c * kLanes, lanes, size_t(hq - c * kLanes) * sizeof(float));
      }
    }
  }
}

// src: q, the packed heads, k (for its shape).
// The scale's bits and the window ride in userdata.
void compute(ggml_tensor* dst, int, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* packed = dst->src[1];
  const uint64_t word = uint64_t(reinterpret_cast<uintptr_t>(userdata));
  const uint32_t bits = uint32_t(word);
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  const int64_t hd = q->ne[0], Tq = q->ne[1], Tk = dst->src[2]->ne[1], H = q->ne[2];
  const Window win{Tk, Tk - Tq, int64_t(word >> 32)};
  const int64_t blocks = (Tq + kBlock - 1) / kBlock;
  thread_local Scratch sc;
  WorkItems items(dst, nth, H * blocks);
  for (int64_t w; items.next(w);) {
    const int64_t h = w / blocks, i0 = (w % blocks) * kBlock;
    const float* kp = reinterpret_cast<const float*>(static_cast<const char*>(packed->data) + h * packed->nb[1]);
    switch (padded(hd) / kLanes) {
      case 1: run_block<1>(q, kp, dst, scale, win, h, i0, sc); break;
      case 2: run_block<2>(q, kp, dst, scale, win, h, i0, sc); break;
      case 3: run_block<3>(q, kp, dst, scale, win, h, i0, sc); break;
      case 4: run_block<4>(q, kp, dst, scale, win, h, i0, sc); break;
      case 5: run_block<5>(q, kp, dst, scale, win, h, i0, sc); break;
      case 6: run_block<6>(q, kp, dst, scale, win, h, i0, sc); break;
      case 7: run_block<7>(q, kp, dst, scale, win, h, i0, sc); break;
      case 8: run_block<8>(q, kp, dst, scale, win, h, i0, sc); break;
      default: break;
    }
  }
}

bool rows_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1; }

}  // namespace

bool window_attention_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int64_t window) {
  if (q == nullptr || k == nullptr || v == nullptr || window < 1 || window > INT32_MAX || sizeof(uintptr_t) < 8) return false;
  if (!rows_f32(q) || !rows_f32(k) || !rows_f32(v)) return false;
  const int64_t hd = q->ne[0];
  return hd >= 1 && hd <= kMaxHd && k->ne[0] == hd && v->ne[0] == hd && k->ne[1] == v->ne[1] && q->ne[1] >= 1 &&
         q->ne[1] <= k->ne[1] && q->ne[2] == k->ne[2] && q->ne[2] == v->ne[2];
}

ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                              int64_t window) {
  ggml_tensor* kv[2] = {k, v};
  ggml_tensor* packed = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_head_size(padded(k->ne[0]), k->ne[1]), k->ne[2], 1,
                                       1, kv, 2, pack, GGML_N_TASKS_MAX, nullptr);
  ggml_set_name(packed, "ext.window_attention.pack");
  ggml_tensor* args[3] = {q, packed, k};
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  const uintptr_t word = uintptr_t(bits) | (uintptr_t(window) << 32);
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], 1, args, 3, compute,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void*>(word));
  return ggml_set_name(out, "ext.window_attention");
}

}  // namespace vocrin::ggml_ext
