// Relative-position attention in blocks of 48 queries of one head, over tiles of 64 keys with a
// running maximum and sum. Two packing nodes lay out the keys and the position rows in groups of
// eight as [hd][8] (the keys in whole tiles, zeros past the last one) and the values as rows. Four
// queries at a time take their scores in the same eight-key (or eight-row) registers, as
// [query][key]. A tile's position scores come from the band of position rows its diagonals touch
// (at most 64 + 47 rows); a ring keeps them from tile to tile, so that a block scores each row
// once, and query i adds its consecutive rows offset + j0 - i .. to its content scores.
// A head size that is not a multiple of 16 is padded with zeros inside.
#include "ggml_ext/rel_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "attention_tile.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kBlock = 48;             // queries per work item
constexpr int kQ = 4;                  // queries scored together
constexpr int kKeys = 8;               // keys (or position rows) per packed group
constexpr int64_t kTile = 64;          // keys per tile
// The position scores of a block as a ring of rows (row p in slot p mod kRing): a tile's band of at
// most 64 + 47 rows (and the rest of its first group) fits, and the next tile adds only new rows.
// Slots below kTile are kept twice, again after kRing, so that the kTile rows a query reads
// are consecutive.
constexpr int64_t kRing = 128;
constexpr int64_t kRingRow = kRing + kTile;
static_assert(kRing >= kTile + kBlock - 1 + kKeys - 1 && kRing % kKeys == 0 && kBlock % kQ == 0);
constexpr float kLog2e = 1.44269504f;  // scores are kept in base 2
constexpr float kFloor = -1.0e30f;     // a key that takes no part (finite: no inf - inf)
constexpr float kNoPart = -1.0e20f;    // scores below this (a mask's -inf or -1e30) take no part
constexpr int64_t kMaxHd = 8 * kLanes;

struct Scratch {
  alignas(64) float qu[kBlock * kMaxHd];  // the block's scaled queries as rows
  alignas(64) float qv[kBlock * kMaxHd];
  alignas(64) float acc[kBlock * kMaxHd];
  alignas(64) float st[kBlock * kTile];      // scores, then probabilities, [query][key]
  alignas(64) float pt[kBlock * kRingRow];  // position scores of the band, [query][ring slot]
};

const float* row(const ggml_tensor* t, int64_t i, int64_t h, int64_t b) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + h * t->nb[2] +
                                        b * t->nb[3]);
}

int64_t groups_of(int64_t n) { return (n + kKeys - 1) / kKeys; }
int64_t padded(int64_t hd) { return (hd + kLanes - 1) / kLanes * kLanes; }
int64_t key_slots(int64_t Tk) { return (Tk + kTile - 1) / kTile * kTile; }  // keys in whole tiles
int64_t packed_kv_size(int64_t hp, int64_t Tk) { return key_slots(Tk) * hp + Tk * hp; }

// Row j of src (of n rows) into its group of eight in dst as [hp][8], zeros in the padding.
void pack_group_row(float* dst, const float* src, int64_t j, int64_t n, int64_t hd, int64_t hp) {
  float* kd = dst + (j / kKeys) * hp * kKeys + j % kKeys;
  for (int64_t d = 0; d < hd; ++d) kd[d * kKeys] = src[d];
  for (int64_t d = hd; d < hp; ++d) kd[d * kKeys] = 0.0f;
  if (j % kKeys == 0)  // the missing rows of a last, partial group
    for (int64_t u = std::min<int64_t>(kKeys, n - j); u < kKeys; ++u)
      for (int64_t d = 0; d < hp; ++d) kd[d * kKeys + u] = 0.0f;
}

// The keys of a packing node: its prefix's (src 2, or none) and then src 0's.
int64_t packed_keys(const ggml_tensor* pack) {
  return pack->src[0]->ne[1] + (pack->src[2] != nullptr ? pack->src[2]->ne[1] : 0);
}

// dst [packed_kv_size, H, B] from k and v [hd, Tk, H, B], after the prefix's rows when there is one
// (src 2 and 3). Work items are the groups of a tile's keys; those past the last key are zeros.
void pack_kv(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* v = dst->src[1];
  const ggml_tensor* kp = dst->src[2];
  const ggml_tensor* vp = dst->src[3];
  const int64_t Tp = kp != nullptr ? kp->ne[1] : 0;
  const int64_t hd = k->ne[0], hp = padded(hd), Tk = packed_keys(dst), G = key_slots(Tk) / kKeys, H = k->ne[2];
  const int64_t items = H * G * k->ne[3];
  for (int64_t w = items * ith / nth; w < items * (ith + 1) / nth; ++w) {
    const int64_t b = w / (H * G), h = w / G % H, g = w % G;
    float* head = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + b * dst->nb[2]);
    if (g * kKeys >= Tk) {
      std::fill(head + g * hp * kKeys, head + (g + 1) * hp * kKeys, 0.0f);
      continue;
    }
    for (int64_t j = g * kKeys; j < std::min((g + 1) * kKeys, Tk); ++j) {
      const bool early = j < Tp;
      pack_group_row(head, early ? row(kp, j, h, b) : row(k, j - Tp, h, b), j, Tk, hd, hp);
      float* vd = head + G * kKeys * hp + j * hp;
      std::memcpy(vd, early ? row(vp, j, h, b) : row(v, j - Tp, h, b), size_t(hd) * sizeof(float));
      std::fill(vd + hd, vd + hp, 0.0f);
    }
  }
}

// dst [groups(L) * 8 * hp, H or 1] from pos [hd, L, H or 1].
void pack_pos(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* p = dst->src[0];
  const int64_t hd = p->ne[0], hp = padded(hd), L = p->ne[1], H = p->ne[2], rows = H * L;
  for (int64_t w = rows * ith / nth; w < rows * (ith + 1) / nth; ++w) {
    const int64_t h = w / L, j = w % L;
    pack_group_row(reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]), row(p, j, h, 0), j, L,
                   hd, hp);
  }
}

// For four queries (rows of q, hp apart) and G packed groups of eight keys or position rows from
// kg: query i's scores of group g at out[i * out_stride + slot[g]], and again at slot[g] + kRing
// when mirror is set and the slot is below kTile.
template <int NV, int G>
void scores(const float* q, int64_t hp, const float* kg, float* out, int64_t out_stride, const int64_t* slot,
            bool mirror) {
  constexpr int64_t hd = NV * kLanes;
  v8 a[kQ][G] = {};
  for (int64_t d = 0; d < hd; ++d) {
    v8 qd[kQ];
    for (int i = 0; i < kQ; ++i) qd[i] = splat8(q[i * hp + d]);
    for (int g = 0; g < G; ++g) {
      v8 k = load8(kg + g * hd * kKeys + d * kKeys);
#ifdef __AVX512F__
      __asm__("" : "+v"(k));  // loaded once for the four queries
#elif defined(__AVX__)
      __asm__("" : "+x"(k));
#endif
      for (int i = 0; i < kQ; ++i) a[i][g] += qd[i] * k;
    }
  }
  for (int i = 0; i < kQ; ++i)
    for (int g = 0; g < G; ++g) {
      store8(out + i * out_stride + slot[g], a[i][g]);
      if (mirror && slot[g] < kTile) store8(out + i * out_stride + slot[g] + kRing, a[i][g]);
    }
}

template <int NV>
void band_scores(const float* q, int64_t hp, const float* kg, int n, float* out, const int64_t* slot) {
  switch (n) {
    case 1: scores<NV, 1>(q, hp, kg, out, kRingRow, slot, true); break;
    case 2: scores<NV, 2>(q, hp, kg, out, kRingRow, slot, true); break;
    case 3: scores<NV, 3>(q, hp, kg, out, kRingRow, slot, true); break;
    default: scores<NV, 4>(q, hp, kg, out, kRingRow, slot, true); break;
  }
}

struct Op {
  const ggml_tensor *qu, *qv, *kv, *pos, *mask[2];
  ggml_tensor* dst;
  int n_masks;
  int64_t Tq, Tk, L, H, hq, offset;
  float scale;  // times log2(e)
};

template <int NV>
void run_block(const Op& o, int64_t h, int64_t b, int64_t i0, Scratch& sc) {
  constexpr int64_t hd = NV * kLanes;
  constexpr int QI = 6;
  const int nq = int(std::min<int64_t>(kBlock, o.Tq - i0));
  const int groups = (nq + QI - 1) / QI;
  const int rows = (nq + kQ - 1) / kQ * kQ;  // the last four may end in zero queries
  std::fill(sc.qu, sc.qu + rows * hd, 0.0f);
  std::fill(sc.qv, sc.qv + rows * hd, 0.0f);
  for (int r = 0; r < nq; ++r) {
    const float* u = row(o.qu, i0 + r, h, b);
    const float* v = row(o.qv, i0 + r, h, b);
    for (int64_t d = 0; d < o.hq; ++d) {
      sc.qu[r * hd + d] = u[d] * o.scale;
      sc.qv[r * hd + d] = v[d] * o.scale;
    }
  }
  // Mask rows of the block's queries.
  const float* mrow[2][kBlock] = {};
  for (int m = 0; m < o.n_masks; ++m) {
    const ggml_tensor* t = o.mask[m];
    for (int r = 0; r < nq; ++r) mrow[m][r] = row(t, t->ne[1] == 1 ? 0 : i0 + r, 0, t->ne[3] == 1 ? 0 : b);
  }
  const float* kp = reinterpret_cast<const float*>(static_cast<const char*>(o.kv->data) + h * o.kv->nb[1] +
                                                   b * o.kv->nb[2]);
  const float* vbase = kp + key_slots(o.Tk) * hd;
  const int64_t ph = o.pos->ne[1] == 1 ? 0 : h;  // one table for every head, or one per head
  const float* pp = reinterpret_cast<const float*>(static_cast<const char*>(o.pos->data) + ph * o.pos->nb[1]);
  std::fill(sc.acc, sc.acc + kBlock * hd, 0.0f);
  alignas(64) float alpha[kBlock], mr[kBlock], lr[kBlock];
  std::fill(mr, mr + kBlock, -3.0e38f);
  std::fill(lr, lr + kBlock, 0.0f);
  int64_t next_group = 0;  // the first group of position rows not in the ring yet
  for (int64_t j0 = 0; j0 < o.Tk; j0 += kTile) {
    const int64_t n = std::min(kTile, o.Tk - j0);
    const float* kg = kp + j0 * hd;
    for (int64_t u = 0; u < kTile; u += kTile / 2) {
      const int64_t slot[4] = {u, u + 8, u + 16, u + 24};
      for (int r = 0; r < rows; r += kQ)
        scores<NV, 4>(sc.qu + r * hd, hd, kg + u * hd, sc.st + r * kTile, kTile, slot, false);
    }
    // Key j0 + u of query i0 + r reads position row c + u - r.
    const int64_t c = o.offset + j0 - i0;
    const int64_t lo = std::max<int64_t>(c - (nq - 1), 0), hi = std::min<int64_t>(c + n - 1, o.L - 1);
    if (lo <= hi) {  // both only grow from tile to tile
      const int64_t g1 = hi / kKeys + 1;
      for (int64_t g = std::max(next_group, lo / kKeys); g < g1; g += 4) {
        const int m = int(std::min<int64_t>(4, g1 - g));
        int64_t slot[4];
        for (int t = 0; t < m; ++t) slot[t] = (g + t) * kKeys % kRing;
        for (int r = 0; r < rows; r += kQ)
          band_scores<NV>(sc.qv + r * hd, hd, pp + g * hd * kKeys, m, sc.pt + r * kRingRow, slot);
      }
      next_group = std::max(next_group, g1);
    }
    for (int r = 0; r < nq; ++r) {
      // Keys u_lo .. u_hi of this query read rows of the table; the others take no part.
      const int64_t u_lo = std::clamp<int64_t>(lo - c + r, 0, n), u_hi = std::min<int64_t>(hi - c + r, n - 1);
      float* s = sc.st + r * kTile;
      if (u_lo <= u_hi) {
        const float* p = sc.pt + r * kRingRow + ((c - r + u_lo) % kRing) - u_lo;  // p[u]: row c - r + u
        if (u_lo == 0 && u_hi == kTile - 1)
          for (int64_t u = 0; u < kTile; u += kLanes) store(s + u, load(s + u) + load(p + u));
        else
          for (int64_t u = u_lo; u <= u_hi; ++u) s[u] += p[u];
      }
      for (int64_t u = 0; u < u_lo; ++u) s[u] = kFloor;
      for (int64_t u = std::max(u_hi + 1, u_lo); u < kTile; ++u) s[u] = kFloor;
      for (int m = 0; m < o.n_masks; ++m) {
        const float* mv = mrow[m][r] + j0;
        for (int64_t u = 0; u < n; ++u) {
          const float x = s[u] + mv[u] * o.scale;
          s[u] = x < kNoPart ? kFloor : x;
        }
      }
      v16 x[kTile / kLanes];
      v16 mx = splat(mr[r]);
      for (int t = 0; t < kTile / kLanes; ++t) {
        x[t] = load(s + t * kLanes);
        mx = vmax(mx, x[t]);
      }
      const float m = hmax(mx);
      mx = splat(m);
      v16 sum{};
      for (int t = 0; t < kTile / kLanes; ++t) {
        const v16 e = vexp2_nonpositive(x[t] - mx);
        store(s + t * kLanes, e);
        sum += e;
      }
      alpha[r] = std::exp2(mr[r] - m);
      lr[r] = lr[r] * alpha[r] + hsum(sum);
      mr[r] = m;
    }
    const float* vt = vbase + j0 * hd;
    for (int g = 0; g < groups; ++g) tile_weighted_values<NV, QI, 1, kTile>(sc.st, vt, n, g * QI, alpha, sc.acc);
  }
  float* out0 = static_cast<float*>(o.dst->data) + ((b * o.Tq + i0) * o.H + h) * o.hq;
  for (int r = 0; r < nq; ++r) {
    const float inv = mr[r] > kFloor ? 1.0f / lr[r] : 0.0f;  // a query that sees no key: zeros
    float* y = out0 + r * o.H * o.hq;
    for (int64_t d = 0; d < o.hq; ++d) y[d] = sc.acc[r * hd + d] * inv;
  }
}

// src: qu, qv, the packed keys and values, the packed position rows, the masks.
void compute(ggml_tensor* dst, int, int nth, void* userdata) {
  Op o{};
  o.qu = dst->src[0], o.qv = dst->src[1], o.kv = dst->src[2], o.pos = dst->src[3], o.dst = dst;
  for (int m = 0; m < 2 && dst->src[4 + m] != nullptr; ++m) o.mask[o.n_masks++] = dst->src[4 + m];
  const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
  const uint32_t scale_bits = uint32_t(bits);
  std::memcpy(&o.scale, &scale_bits, sizeof o.scale);
  o.scale *= kLog2e;
  o.offset = int32_t(uint32_t(bits >> 32));
  o.Tq = o.qu->ne[1], o.Tk = packed_keys(o.kv), o.L = dst->src[3]->src[0]->ne[1];  // the packing nodes' sources
  o.H = o.qu->ne[2], o.hq = o.qu->ne[0];
  const int64_t B = o.qu->ne[3], blocks = (o.Tq + kBlock - 1) / kBlock;
  thread_local Scratch sc;
  WorkItems items(dst, nth, B * o.H * blocks);
  for (int64_t w; items.next(w);) {
    const int64_t b = w / (o.H * blocks), h = w / blocks % o.H, i0 = (w % blocks) * kBlock;
    switch (padded(o.hq) / kLanes) {
      case 1: run_block<1>(o, h, b, i0, sc); break;
      case 2: run_block<2>(o, h, b, i0, sc); break;
      case 3: run_block<3>(o, h, b, i0, sc); break;
      case 4: run_block<4>(o, h, b, i0, sc); break;
      case 5: run_block<5>(o, h, b, i0, sc); break;
      case 6: run_block<6>(o, h, b, i0, sc); break;
      case 7: run_block<7>(o, h, b, i0, sc); break;
      case 8: run_block<8>(o, h, b, i0, sc); break;
      default: break;
    }
  }
}

bool rows_f32(const ggml_tensor* t) { return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

bool mask_fits(const ggml_tensor* m, int64_t Tq, int64_t Tk, int64_t B) {
  return m == nullptr || (rows_f32(m) && m->ne[0] == Tk && (m->ne[1] == 1 || m->ne[1] == Tq) && m->ne[2] == 1 &&
                          (m->ne[3] == 1 || m->ne[3] == B));
}

}  // namespace

bool rel_attention_supported(const ggml_tensor* qu, const ggml_tensor* k, const ggml_tensor* v,
                             const RelPositions& rel, const ggml_tensor* mask0, const ggml_tensor* mask1,
                             const KvPrefix& prefix) {
  const ggml_tensor* qv = rel.qv;
  const ggml_tensor* pos = rel.pos;
  if (!rows_f32(qu) || !rows_f32(qv) || !rows_f32(k) || !rows_f32(v) || !rows_f32(pos)) return false;
  const int64_t hd = qu->ne[0], Tq = qu->ne[1], H = qu->ne[2], B = qu->ne[3];
  const bool same_q = ggml_are_same_shape(qu, qv);
  auto pair = [&](const ggml_tensor* a, const ggml_tensor* b) {
    return a->ne[0] == hd && b->ne[0] == hd && b->ne[1] == a->ne[1] && a->ne[2] == H && b->ne[2] == H &&
           a->ne[3] == B && b->ne[3] == B;
  };
  const bool kv = pair(k, v);
  int64_t Tk = k->ne[1];
  if (prefix.k != nullptr || prefix.v != nullptr) {
    if (!rows_f32(prefix.k) || !rows_f32(prefix.v) || !pair(prefix.k, prefix.v)) return false;
    Tk += prefix.k->ne[1];
  }
  const bool positions = pos->ne[0] == hd && pos->ne[1] >= 1 && (pos->ne[2] == H || pos->ne[2] == 1) && pos->ne[3] == 1;
  const bool offset = rel.offset > -(int64_t(1) << 30) && rel.offset < (int64_t(1) << 30);
  return hd >= 1 && hd <= kMaxHd && Tq >= 1 && Tk >= 1 && same_q && kv && positions && offset &&
         mask_fits(mask0, Tq, Tk, B) && mask_fits(mask1, Tq, Tk, B);
}

ggml_tensor* rel_attention(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* k, ggml_tensor* v,
                           const RelPositions& rel, ggml_tensor* mask0, ggml_tensor* mask1, float scale,
                           const KvPrefix& prefix) {
  const int64_t hp = padded(k->ne[0]);
  const bool before = prefix.k != nullptr && prefix.v != nullptr;
  const int64_t Tk = k->ne[1] + (before ? prefix.k->ne[1] : 0);
  ggml_tensor* kvs[4] = {k, v, prefix.k, prefix.v};
  ggml_tensor* kv = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_kv_size(hp, Tk), k->ne[2], k->ne[3], 1, kvs,
                                   before ? 4 : 2, pack_kv, GGML_N_TASKS_MAX, nullptr);
  ggml_set_name(kv, "ext.rel_attention.pack_kv");
  ggml_tensor* ps[1] = {rel.pos};
  ggml_tensor* pos = ggml_custom_4d(ctx, GGML_TYPE_F32, groups_of(rel.pos->ne[1]) * kKeys * hp, rel.pos->ne[2], 1, 1,
                                    ps, 1, pack_pos, GGML_N_TASKS_MAX, nullptr);
  ggml_set_name(pos, "ext.rel_attention.pack_pos");
  ggml_tensor* args[6] = {qu, rel.qv, kv, pos, nullptr, nullptr};
  int n = 4;
  if (mask0 != nullptr) args[n++] = mask0;
  if (mask1 != nullptr) args[n++] = mask1;
  uint32_t scale_bits;
  std::memcpy(&scale_bits, &scale, sizeof scale_bits);
  static_assert(sizeof(uintptr_t) >= sizeof(uint64_t), "the parameters travel in the user pointer");
  const uint64_t bits = uint64_t(scale_bits) | uint64_t(uint32_t(int32_t(rel.offset))) << 32;
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, qu->ne[0], qu->ne[2], qu->ne[1], qu->ne[3], args, n, compute,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
  return ggml_set_name(out, "ext.rel_attention");
}

}  // namespace vocrin::ggml_ext
