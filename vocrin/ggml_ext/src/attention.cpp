// Attention in blocks of 48 queries of one head, over tiles of 64 keys with a running maximum and
// sum (the scores of a tile never leave L1). A first node packs the keys of every head in groups
// of eight as [hd][8]; values are read from their rows where they lie (copied into contiguous
// zero-padded rows for a head that is not whole vectors). The scores of eight keys against
// the 48 queries come out of one 8 x 3 register block; P v runs over a few queries and the whole
// head width at a time. The threads take query blocks one at a time. A head size that is not a
// multiple of 16 is padded with zeros inside: in the packed keys and values and in the block's
// queries (the padding adds nothing to any score, and its output lanes are not written).
#include "ggml_ext/attention.h"

#include <algorithm>
#include <cstring>

#include "attention_tile.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kQv = 3;                 // query vectors per block
constexpr int kBlock = kQv * kLanes;   // queries per work item
constexpr int kKeys = 8;               // keys per register block of the scores
constexpr int64_t kTile = 64;          // keys per tile
constexpr float kLog2e = 1.44269504f;  // scores are kept in base 2

constexpr int64_t kMaxHd = 8 * kLanes;

// Cache-line aligned, so that no vector load or store straddles two lines.
struct Scratch {
  alignas(64) float qt[kMaxHd * kBlock];   // the block's scaled queries as [hd][kBlock]
  alignas(64) float acc[kBlock * kMaxHd];  // its output rows
  alignas(64) float st[kTile * kBlock];    // one tile's scores, then probabilities, as [key][query]
};

const float* row(const ggml_tensor* t, int64_t i, int64_t h) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + h * t->nb[2]);
}

int64_t key_groups(int64_t Tk) { return (Tk + kKeys - 1) / kKeys; }
// The head size rounded up to whole vectors.
int64_t padded(int64_t hd) { return (hd + kLanes - 1) / kLanes * kLanes; }
// Whole vectors: the values are read where they are, else from zero-padded copies.
bool direct_values(int64_t hd) { return padded(hd) == hd; }
// Floats of one packed head of padded width hp: the key groups, then (for a padded head) the
// value rows.
int64_t packed_head_size(int64_t hd, int64_t Tk) {
  const int64_t hp = padded(hd);
  return key_groups(Tk) * kKeys * hp + (direct_values(hd) ? 0 : Tk * hp);
}

#ifdef __AVX__
// The 8 x 8 floats of rows r[0..8) (8 values each) as their columns: c[d][u] = r[u][d].
inline void transpose8(const float* const r[8], __m256 c[8]) {
  __m256 a[8], b[8];
  for (int u = 0; u < 8; ++u) a[u] = _mm256_loadu_ps(r[u]);
  for (int u = 0; u < 8; u += 2) {
    b[u] = _mm256_unpacklo_ps(a[u], a[u + 1]);
    b[u + 1] = _mm256_unpackhi_ps(a[u], a[u + 1]);
  }
  for (int u = 0; u < 8; u += 4) {
    a[u] = _mm256_shuffle_ps(b[u], b[u + 2], 0x44);
    a[u + 1] = _mm256_shuffle_ps(b[u], b[u + 2], 0xee);
    a[u + 2] = _mm256_shuffle_ps(b[u + 1], b[u + 3], 0x44);
    a[u + 3] = _mm256_shuffle_ps(b[u + 1], b[u + 3], 0xee);
  }
  for (int u = 0; u < 4; ++u) {
    c[u] = _mm256_permute2f128_ps(a[u], a[u + 4], 0x20);
    c[u + 4] = _mm256_permute2f128_ps(a[u], a[u + 4], 0x31);
  }
}
#endif

// dst [packed_head_size, H] from k (and v), zeros in the padding; the threads split the heads' key
// groups. A whole group's keys go in as 8 x 8 transposes, a last partial one value by value.
void pack(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* v = dst->src[1];
  const int64_t hd = k->ne[0], hp = padded(hd), Tk = k->ne[1], H = k->ne[2], G = key_groups(Tk), units = H * G;
  for (int64_t w = units * ith / nth; w < units * (ith + 1) / nth; ++w) {
    const int64_t h = w / G, j0 = (w % G) * kKeys, nk = std::min<int64_t>(kKeys, Tk - j0);
    float* head = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]);
    float* kd = head + (j0 / kKeys) * hp * kKeys;
    int64_t d0 = 0;
#ifdef __AVX__
    if (nk == kKeys) {
      const float* kr[kKeys];
      for (int u = 0; u < kKeys; ++u) kr[u] = row(k, j0 + u, h);
      for (; d0 + 8 <= hd; d0 += 8) {
        const float* at[kKeys];
        for (int u = 0; u < kKeys; ++u) at[u] = kr[u] + d0;
        __m256 c[8];
        transpose8(at, c);
        for (int d = 0; d < 8; ++d) _mm256_storeu_ps(kd + (d0 + d) * kKeys, c[d]);
      }
    }
#endif
    for (int64_t u = 0; u < kKeys; ++u) {
      const float* kr = u < nk ? row(k, j0 + u, h) : nullptr;  // the missing keys of a partial group are zero
      for (int64_t d = d0; d < hp; ++d) kd[d * kKeys + u] = kr != nullptr && d < hd ? kr[d] : 0.0f;
    }
    for (int64_t u = 0; u < nk && !direct_values(hd); ++u) {
      float* vd = head + G * kKeys * hp + (j0 + u) * hp;
      std::memcpy(vd, row(v, j0 + u, h), size_t(hd) * sizeof(float));
      std::fill(vd + hd, vd + hp, 0.0f);
    }
  }
}

#ifdef __AVX512F__
// st[u][0..kBlock) = qt^T k_(j + u) for the eight keys of one packed group; returns their maxima.
// D: the steps of d taken, the padded width or (for heads that end 8 or more short of it) 8 less.
template <int NV, int D = NV * kLanes>
void scores(const float* qt, const float* kg, float* st, v16 mx[kQv]) {
  v16 a[kKeys][kQv] = {};
  for (int64_t d = 0; d < D; ++d) {
    v16 q[kQv];
    for (int i = 0; i < kQv; ++i) q[i] = load(qt + d * kBlock + i * kLanes);
    for (int u = 0; u < kKeys; ++u) {
      const v16 kv = splat(kg[d * kKeys + u]);
      for (int i = 0; i < kQv; ++i) a[u][i] += kv * q[i];
    }
  }
  for (int u = 0; u < kKeys; ++u)
    for (int i = 0; i < kQv; ++i) {
      store(st + u * kBlock + i * kLanes, a[u][i]);
      mx[i] = vmax(mx[i], a[u][i]);
    }
}

// acc rows g .. g + QI += sum over the tile's n keys of p[j][g + r] v_j.
template <int NV, int QI>
void weighted_values(const float* st, const float* vt, int64_t vs, int64_t n, int g, const float* alpha, float* acc) {
  constexpr int64_t hd = NV * kLanes;
  v16 o[QI][NV];
  for (int r = 0; r < QI; ++r) {
    const v16 s = splat(alpha[g + r]);
    for (int c = 0; c < NV; ++c) o[r][c] = load(acc + (g + r) * hd + c * kLanes) * s;
  }
  for (int64_t j = 0; j < n; ++j) {
    v16 vv[NV];
    for (int c = 0; c < NV; ++c) vv[c] = load(vt + j * vs + c * kLanes);
    const float* p = st + j * kBlock + g;
    for (int r = 0; r < QI; ++r) {
      const v16 pr = splat(p[r]);
      for (int c = 0; c < NV; ++c) o[r][c] += pr * vv[c];
    }
  }
  for (int r = 0; r < QI; ++r)
    for (int c = 0; c < NV; ++c) store(acc + (g + r) * hd + c * kLanes, o[r][c]);
}
#else
// Sixteen AVX registers: four keys against 24 queries at a time (three query vectors held, the
// keys broadcast), and six queries against 16 columns of the values, each block in twelve
// accumulators. Every sum runs in the same order as in
// one block of the whole group.
constexpr int kQ8 = kBlock / 8;  // registers of queries

// The query vectors (of eight) a block computes: those of the query groups that hold real queries.
int query_vectors(int groups, int qi) { return (groups * qi + 7) / 8; }

constexpr int kU = 4, kI = 3;  // four keys against 24 queries

// st[u][..] = qt^T k_(j + u) for the eight keys of one packed group, over the first IB blocks of
// three query vectors (a fixed count: a loop bound known only at run time costs ~15 %); the
// running maxima tm take the group's first `valid` keys.
template <int NV, int IB>
void scores(const float* qt, const float* kg, float* st, int64_t valid, float* tm) {
  constexpr int64_t hd = NV * kLanes;
  for (int i0 = 0; i0 < IB * kI; i0 += kI)
    for (int u0 = 0; u0 < kKeys; u0 += kU) {
      v8 a[kU][kI] = {};
      // Eight steps of d per turn of the loop (about 2 % faster than one).
#pragma GCC unroll 8
      for (int64_t d = 0; d < hd; ++d) {
        v8 q[kI];
        for (int i = 0; i < kI; ++i) {
          q[i] = load8(qt + d * kBlock + (i0 + i) * 8);
#ifdef __AVX__
          __asm__("" : "+x"(q[i]));  // held in a register: read once per d, not by every multiply-add
#endif
        }
        for (int u = 0; u < kU; ++u) {
          const v8 kv = splat8(kg[d * kKeys + u0 + u]);
          for (int i = 0; i < kI; ++i) a[u][i] += kv * q[i];
        }
      }
      for (int i = 0; i < kI; ++i) {
        v8 m = load8(tm + (i0 + i) * 8);
        for (int u = 0; u < kU; ++u) {
          store8(st + (u0 + u) * kBlock + (i0 + i) * 8, a[u][i]);
          if (u0 + u < valid) m = vmax8(m, a[u][i]);  // the padding keys of a last group take no part
        }
        store8(tm + (i0 + i) * 8, m);
      }
    }
}

template <int NV, int QI>
void weighted_values(const float* st, const float* vt, int64_t vs, int64_t n, int g, const float* alpha, float* acc) {
  tile_weighted_values<NV, QI, kBlock>(st, vt, n, g, alpha, acc, vs);
}
#endif

template <int NV>
void run_block(const ggml_tensor* q, const float* kp, const ggml_tensor* v, ggml_tensor* dst, float scale, int64_t Tk,
               int64_t h, int64_t i0, Scratch& sc) {
  constexpr int64_t hd = NV * kLanes;
#ifdef __AVX512F__
  constexpr int QI = NV == 1 ? 24 : NV == 2 ? 12 : NV == 3 ? 8 : NV == 4 ? 6 : NV <= 6 ? 4 : 3;  // divides kBlock
#else
  constexpr int QI = 6;
#endif
  const int64_t Tq = q->ne[1], H = q->ne[2], hq = q->ne[0];  // hq <= hd: the rest is padding
  const int nq = int(std::min<int64_t>(kBlock, Tq - i0));
  const bool direct = direct_values(hq);
  const int64_t vs = direct ? int64_t(v->nb[1] / sizeof(float)) : hd;  // floats from one value row to the next
  const int groups = (nq + QI - 1) / QI;  // query groups holding real queries
  // The block's query rows lie far apart in memory: their lines are asked for all at once first
  // (read row by row behind the transposing stores, each row waited for in turn).
  for (int r = 0; r < nq; ++r) {
    const char* qp = reinterpret_cast<const char*>(row(q, i0 + r, h));
    for (int64_t b = 0; b < hq * int64_t(sizeof(float)); b += 64) __builtin_prefetch(qp + b);
  }
  std::fill(sc.qt, sc.qt + hd * kBlock, 0.0f);
  int r0 = 0;
#ifdef __AVX__
  // Eight whole queries at a time as 8 x 8 transposes (the same products as one by one).
  const int64_t hq8 = hq / 8 * 8;
  for (; r0 + 8 <= nq && hq8 > 0; r0 += 8) {
    const float* qr[8];
    for (int u = 0; u < 8; ++u) qr[u] = row(q, i0 + r0 + u, h);
    for (int64_t d0 = 0; d0 < hq8; d0 += 8) {
      const float* at[8];
      for (int u = 0; u < 8; ++u) at[u] = qr[u] + d0;
      __m256 c[8];
      transpose8(at, c);
      for (int d = 0; d < 8; ++d)
        _mm256_store_ps(sc.qt + (d0 + d) * kBlock + r0,
                        _mm256_mul_ps(_mm256_mul_ps(c[d], _mm256_set1_ps(scale)), _mm256_set1_ps(kLog2e)));
    }
    for (int u = 0; u < 8; ++u)
      for (int64_t d = hq8; d < hq; ++d) sc.qt[d * kBlock + r0 + u] = qr[u][d] * scale * kLog2e;
  }
#endif
  for (int r = r0; r < nq; ++r) {
    const float* qp = row(q, i0 + r, h);
    for (int64_t d = 0; d < hq; ++d) sc.qt[d * kBlock + r] = qp[d] * scale * kLog2e;
  }
  std::fill(sc.acc, sc.acc + kBlock * hd, 0.0f);
  alignas(64) float alpha[kBlock];
#ifndef __AVX512F__
  // The running maxima and sums as eight-lane rows (no 16-lane values in the tile loop).
  alignas(64) float mr[kBlock], lr[kBlock];
  alignas(64) float tm[kBlock];  // the maxima with the current tile
  std::fill(mr, mr + kBlock, -3.0e38f);
  std::fill(lr, lr + kBlock, 0.0f);
  const int qv = query_vectors(groups, QI);
  for (int64_t j0 = 0; j0 < Tk; j0 += kTile) {
    const int64_t n = std::min(kTile, Tk - j0);
    std::memcpy(tm, mr, sizeof tm);
    for (int64_t u = 0; u < n; u += kKeys) {
      const float* kg = kp + (j0 + u) / kKeys * hd * kKeys;
      if (qv > kI) scores<NV, kQ8 / kI>(sc.qt, kg, sc.st + u * kBlock, n - u, tm);
      else scores<NV, 1>(sc.qt, kg, sc.st + u * kBlock, n - u, tm);
    }
    for (int i = 0; i < qv; ++i) {
      const v8 mx = load8(tm + i * 8);
      const v8 a = exp2_score8(load8(mr + i * 8) - mx);
      store8(alpha + i * 8, a);
      v8 sum = load8(lr + i * 8) * a;
      for (int64_t t = 0; t < n; ++t) {
        float* s = sc.st + t * kBlock + i * 8;
        const v8 e = exp2_score8(load8(s) - mx);
        store8(s, e);
        sum += e;
      }
      store8(lr + i * 8, sum);
      store8(mr + i * 8, mx);
    }
    const float* vt = direct ? row(v, j0, h) : kp + key_groups(Tk) * kKeys * hd + j0 * hd;
    for (int g = 0; g < groups; ++g) weighted_values<NV, QI>(sc.st, vt, vs, n, g * QI, alpha, sc.acc);
  }
  float inv[kBlock];
  for (int r = 0; r < kBlock; ++r) inv[r] = 1.0f / lr[r];
#else
  v16 m[kQv], l[kQv];
  for (int i = 0; i < kQv; ++i) {
    m[i] = splat(-3.0e38f);
    l[i] = v16{};
  }
  for (int64_t j0 = 0; j0 < Tk; j0 += kTile) {
    const int64_t n = std::min(kTile, Tk - j0);
    v16 mx[kQv];
    for (int i = 0; i < kQv; ++i) mx[i] = m[i];
    for (int64_t u = 0; u < n; u += kKeys) {
      v16 gm[kQv];
      for (int i = 0; i < kQv; ++i) gm[i] = splat(-3.0e38f);
      // (the padding's zeros add nothing: a head 8 or more short of whole vectors skips 8 of them)
      if (hq <= hd - 8) scores<NV, NV * kLanes - 8>(sc.qt, kp + (j0 + u) / kKeys * hd * kKeys, sc.st + u * kBlock, gm);
      else scores<NV>(sc.qt, kp + (j0 + u) / kKeys * hd * kKeys, sc.st + u * kBlock, gm);
      if (u + kKeys <= n) {
        for (int i = 0; i < kQv; ++i) mx[i] = vmax(mx[i], gm[i]);
      } else {  // the padding keys of the last group take no part
        for (int64_t t = u; t < n; ++t)
          for (int i = 0; i < kQv; ++i) mx[i] = vmax(mx[i], load(sc.st + t * kBlock + i * kLanes));
      }
    }
    for (int i = 0; i < kQv; ++i) {
      const v16 a = vexp2_nonpositive(m[i] - mx[i]);
      store(alpha + i * kLanes, a);
      l[i] *= a;
      m[i] = mx[i];
    }
    for (int64_t t = 0; t < n; ++t)
      for (int i = 0; i < kQv; ++i) {
        float* s = sc.st + t * kBlock + i * kLanes;
        const v16 e = vexp2_nonpositive(load(s) - m[i]);
        store(s, e);
        l[i] += e;
      }
    const float* vt = direct ? row(v, j0, h) : kp + key_groups(Tk) * kKeys * hd + j0 * hd;
    for (int g = 0; g < groups; ++g) weighted_values<NV, QI>(sc.st, vt, vs, n, g * QI, alpha, sc.acc);
  }
  float inv[kBlock];
  for (int r = 0; r < kBlock; ++r) inv[r] = 1.0f / l[r / kLanes][r % kLanes];
#endif
  float* out0 = static_cast<float*>(dst->data) + (i0 * H + h) * hq;
  for (int r = 0; r < nq; ++r) {
    const v16 s = splat(inv[r]);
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

// src: q, the packed heads, v.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* packed = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  float scale;
  const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&scale, &bits, sizeof scale);
  const int64_t hd = q->ne[0], Tq = q->ne[1], Tk = dst->src[2]->ne[1], H = q->ne[2];
  const int64_t blocks = (Tq + kBlock - 1) / kBlock;
  thread_local Scratch sc;
  WorkItems items(dst, nth, H * blocks);
  for (int64_t w; items.next(w);) {
    const int64_t h = w / blocks, i0 = (w % blocks) * kBlock;
    const float* kp = reinterpret_cast<const float*>(static_cast<const char*>(packed->data) + h * packed->nb[1]);
    switch (padded(hd) / kLanes) {
      case 1: run_block<1>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 2: run_block<2>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 3: run_block<3>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 4: run_block<4>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 5: run_block<5>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 6: run_block<6>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 7: run_block<7>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      case 8: run_block<8>(q, kp, v, dst, scale, Tk, h, i0, sc); break;
      default: break;
    }
  }
}

bool rows_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1; }

}  // namespace

bool attention_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask) {
  if (mask != nullptr || q == nullptr || k == nullptr || v == nullptr) return false;
  if (!rows_f32(q) || !rows_f32(k) || !rows_f32(v)) return false;
  const int64_t hd = q->ne[0];
  return hd >= 1 && hd <= kMaxHd && k->ne[0] == hd && v->ne[0] == hd &&
         k->ne[1] == v->ne[1] && k->ne[1] >= 1 && q->ne[2] == k->ne[2] && q->ne[2] == v->ne[2] &&
         q->ne[1] >= kMinQueries;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  ggml_tensor* kv[2] = {k, v};
  ggml_tensor* packed = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_head_size(k->ne[0], k->ne[1]), k->ne[2], 1, 1, kv, 2,
                                       pack, GGML_N_TASKS_MAX, nullptr);
  ggml_set_name(packed, "ext.attention.pack");
  ggml_tensor* args[3] = {q, packed, v};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], 1, args, 3, compute,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
  return ggml_set_name(out, "ext.attention");
}

}  // namespace vocrin::ggml_ext
