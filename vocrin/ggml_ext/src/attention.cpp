// Attention in blocks of 32 queries of one head: the queries are transposed into scratch and the
// head's keys packed in groups of twelve, so that the scores of twelve keys against all 32
// queries come out of one register block; the exponentials of a whole score row stay in scratch,
// and P v runs over four queries and 128 packed value rows at a time.
#include "ggml_ext/attention.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kBlock = 2 * kLanes;  // queries per work item
constexpr int kKeys = 12;           // keys per register block of the scores

struct Scratch {
  std::vector<float> qt, st, acc, vc, kt;  // kt: the packed keys of one head
};

const float* row(const ggml_tensor* t, int64_t i, int64_t h) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + h * t->nb[2]);
}

// The keys of head h in groups of kKeys, each group as [hd][kKeys] (the tail keys stay out).
void pack_keys(const ggml_tensor* k, int64_t h, int64_t hd, std::vector<float>& kt) {
  const int64_t groups = k->ne[1] / kKeys;
  kt.resize(size_t(groups * hd * kKeys));
  for (int64_t gi = 0; gi < groups; ++gi) {
    float* dst = kt.data() + gi * hd * kKeys;
    for (int u = 0; u < kKeys; ++u) {
      const float* kr = row(k, gi * kKeys + u, h);
      for (int64_t d = 0; d < hd; ++d) dst[d * kKeys + u] = kr[d];
    }
  }
}

// st[j][0..32) = qt^T k_j for every key j (kt: the packed groups); returns the column maxima in mx.
void scores(const float* qt, const float* kt, const ggml_tensor* k, int64_t h, int64_t hd, float* st, v16 mx[2]) {
  const int64_t Tk = k->ne[1];
  v16 m0 = splat(-3.0e38f), m1 = m0;
  int64_t j = 0;
  for (; j + kKeys <= Tk; j += kKeys) {
    const float* kb = kt + (j / kKeys) * hd * kKeys;
    v16 a[kKeys][2] = {};
    for (int64_t d = 0; d < hd; ++d) {
      const v16 q0 = load(qt + d * kBlock), q1 = load(qt + d * kBlock + kLanes);
      for (int u = 0; u < kKeys; ++u) {
        const v16 kv = splat(kb[d * kKeys + u]);
        a[u][0] += kv * q0;
        a[u][1] += kv * q1;
      }
    }
    for (int u = 0; u < kKeys; ++u) {
      store(st + (j + u) * kBlock, a[u][0]);
      store(st + (j + u) * kBlock + kLanes, a[u][1]);
      m0 = vmax(m0, a[u][0]);
      m1 = vmax(m1, a[u][1]);
    }
  }
  for (; j < Tk; ++j) {
    const float* kp = row(k, j, h);
    v16 a0{}, a1{};
    for (int64_t d = 0; d < hd; ++d) {
      const v16 kv = splat(kp[d]);
      a0 += kv * load(qt + d * kBlock);
      a1 += kv * load(qt + d * kBlock + kLanes);
    }
    store(st + j * kBlock, a0);
    store(st + j * kBlock + kLanes, a1);
    m0 = vmax(m0, a0);
    m1 = vmax(m1, a1);
  }
  mx[0] = m0;
  mx[1] = m1;
}

// Exponentials of the shifted scores in place; returns the column sums in sum.
void softmax_columns(float* st, int64_t Tk, const v16 mx[2], v16 sum[2]) {
  v16 s0{}, s1{};
  for (int64_t j = 0; j < Tk; ++j) {
    const v16 e0 = vexp(load(st + j * kBlock) - mx[0]);
    const v16 e1 = vexp(load(st + j * kBlock + kLanes) - mx[1]);
    store(st + j * kBlock, e0);
    store(st + j * kBlock + kLanes, e1);
    s0 += e0;
    s1 += e1;
  }
  sum[0] = s0;
  sum[1] = s1;
}

// acc rows g .. g + QI of [kBlock][hd] += sum over keys j0 .. j1 of st[j][g + r] v_j, with the
// values of those keys packed in vc.
template <int NV, int QI>
void weighted_values(const float* st, const float* vc, int g, int64_t j0, int64_t j1, float* acc) {
  constexpr int64_t hd = NV * kLanes;
  v16 o[QI][NV];
  for (int r = 0; r < QI; ++r)
    for (int n = 0; n < NV; ++n) o[r][n] = load(acc + (g + r) * hd + n * kLanes);
  for (int64_t j = j0; j < j1; ++j) {
    const float* vp = vc + (j - j0) * hd;
    v16 vv[NV];
    for (int n = 0; n < NV; ++n) vv[n] = load(vp + n * kLanes);
    const float* p = st + j * kBlock + g;
    for (int r = 0; r < QI; ++r) {
      const v16 pr = splat(p[r]);
      for (int n = 0; n < NV; ++n) o[r][n] += pr * vv[n];
    }
  }
  for (int r = 0; r < QI; ++r)
    for (int n = 0; n < NV; ++n) store(acc + (g + r) * hd + n * kLanes, o[r][n]);
}

template <int NV>
void run_block(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, ggml_tensor* dst, float scale,
               int64_t h, int64_t i0, Scratch& sc) {
  constexpr int64_t hd = NV * kLanes;
  constexpr int QI = NV <= 4 ? 4 : 2;  // divides kBlock
  constexpr int64_t kKeyChunk = 128;     // keys whose values stay in L1 across the query groups
  const int64_t Tq = q->ne[1], Tk = k->ne[1], H = q->ne[2];
  const int nq = int(std::min<int64_t>(kBlock, Tq - i0));
  sc.qt.assign(size_t(hd * kBlock), 0.0f);
  for (int r = 0; r < nq; ++r) {
    const float* qp = row(q, i0 + r, h);
    for (int64_t d = 0; d < hd; ++d) sc.qt[size_t(d * kBlock + r)] = qp[d] * scale;
  }
  if (sc.st.size() < size_t(Tk * kBlock)) sc.st.resize(size_t(Tk * kBlock));
  float* st = sc.st.data();
  v16 mx[2], sum[2];
  scores(sc.qt.data(), sc.kt.data(), k, h, hd, st, mx);
  softmax_columns(st, Tk, mx, sum);
  float inv[kBlock];
  for (int r = 0; r < kBlock; ++r) inv[r] = 1.0f / sum[r / kLanes][r % kLanes];
  sc.acc.assign(size_t(kBlock * hd), 0.0f);
  sc.vc.resize(size_t(kKeyChunk * hd));
  for (int64_t j0 = 0; j0 < Tk; j0 += kKeyChunk) {
    // Value rows lie a projection width apart: packed, they stay in L1 without set conflicts.
    const int64_t j1 = std::min(Tk, j0 + kKeyChunk);
    for (int64_t j = j0; j < j1; ++j) std::memcpy(sc.vc.data() + (j - j0) * hd, row(v, j, h), hd * sizeof(float));
    for (int g = 0; g < nq; g += QI) weighted_values<NV, QI>(st, sc.vc.data(), g, j0, j1, sc.acc.data());
  }
  float* out0 = static_cast<float*>(dst->data) + (i0 * H + h) * hd;
  for (int r = 0; r < nq; ++r) {
    const v16 s = splat(inv[r]);
    for (int n = 0; n < NV; ++n) store(out0 + r * H * hd + n * kLanes, load(sc.acc.data() + r * hd + n * kLanes) * s);
  }
}

void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  float scale;
  const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&scale, &bits, sizeof scale);
  const int64_t Tq = q->ne[1], H = q->ne[2], blocks = (Tq + kBlock - 1) / kBlock, items = H * blocks;
  thread_local Scratch sc;
  int64_t packed_head = -1;  // the keys are packed again whenever this thread's items reach a new head
  for (int64_t w = items * ith / nth; w < items * (ith + 1) / nth; ++w) {
    const int64_t h = w / blocks, i0 = (w % blocks) * kBlock;
    if (h != packed_head) {
      pack_keys(k, h, q->ne[0], sc.kt);
      packed_head = h;
    }
    switch (q->ne[0] / kLanes) {
      case 1: run_block<1>(q, k, v, dst, scale, h, i0, sc); break;
      case 2: run_block<2>(q, k, v, dst, scale, h, i0, sc); break;
      case 3: run_block<3>(q, k, v, dst, scale, h, i0, sc); break;
      case 4: run_block<4>(q, k, v, dst, scale, h, i0, sc); break;
      case 5: run_block<5>(q, k, v, dst, scale, h, i0, sc); break;
      case 6: run_block<6>(q, k, v, dst, scale, h, i0, sc); break;
      case 7: run_block<7>(q, k, v, dst, scale, h, i0, sc); break;
      case 8: run_block<8>(q, k, v, dst, scale, h, i0, sc); break;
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
  return hd % kLanes == 0 && hd >= kLanes && hd <= 8 * kLanes && k->ne[0] == hd && v->ne[0] == hd &&
         k->ne[1] == v->ne[1] && k->ne[1] >= 1 && q->ne[2] == k->ne[2] && q->ne[2] == v->ne[2] &&
         q->ne[1] >= kMinQueries;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  ggml_tensor* args[3] = {q, k, v};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], 1, args, 3, compute, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

}  // namespace vocrin::ggml_ext
