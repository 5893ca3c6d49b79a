/*
 * Runs depthwise convolutions, in which each output channel is filtered by its own taps, as custom
 * ggml nodes: one 1-D form and two 2-D forms. Each form has a support check to call first, because
 * the builder does not repeat its tests. The builder works out the output size, packs strides,
 * padding, kernel size and flags into the userdata pointer, and creates the node. When the node
 * runs, each thread enters the matching compute function, unpacks that word, arranges the taps in
 * a thread-local buffer and takes work items until none are left. Items cover disjoint parts of
 * dst, so no two write the same value.
 */
#include "ggml_ext/depthwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gelu_vec.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

// Two kRowBlock blocks, so an item that lies clear of the padding is done entirely in blocks.
constexpr int kRowsPerItem = 8;
// userdata: the stride, the left padding, the kernel size and which operands follow the input and taps.
constexpr int kLeftShift = 4, kTapsShift = 12;
// Each mask is also the largest value the support check lets through: stride 15, padding 255, 4095
// taps. Stride 2, left 1 and 3 taps pack as 2 | 1 << 4 | 3 << 12 = 0x3012; the flags start at bit
// 24, just above the twelve bits of the kernel size.
constexpr uintptr_t kStrideMask = 0xf, kPadMask = 0xff, kTapsMask = 0xfff;
constexpr uintptr_t kBias = uintptr_t(1) << 24, kScale = uintptr_t(1) << 25, kShift = uintptr_t(1) << 26,
                    kSilu = uintptr_t(1) << 27;

// Reads element i by flat index, so t must be contiguous, and anything that is not F16 is read as
// F32. The support checks ensure both for the taps.
float value_at(const ggml_tensor* t, int64_t i) {
  if (t->type == GGML_TYPE_F16) return ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[i]);
  return static_cast<const float*>(t->data)[i];
}

inline float silu1(float v) {
  // The cap keeps the exponential finite: exp(88) is about 1.7e38 and fits a float, while exp(89)
  // would overflow to infinity.
  const float e = std::exp(std::min(-v, 88.0f));
  return v / (1.0f + e);
}

// One 1-D convolution's operands, for its strips.
struct Op {
  // A byte pointer, because the row and batch steps are byte strides taken from the tensor.
  const char* in;
  size_t row_bytes, batch_bytes;  // rows and utterances may lie apart (a view of wider rows)
  float* out;
  const float* taps;  // tap-major: [k][C]
  // One value per channel each; null means the step is left out.
  const float *bias, *scale, *shift;
  bool silu;
  // s is the stride, left the zero frames before frame 0, and k the kernel size. The right padding
  // is not kept: it only lengthens T_out, and the reads are cut off at T.
  int64_t C, T, T_out, s, left, k;
  // Input frame f of utterance b.
  const float* frame(int64_t b, int64_t f) const {
    // f must lie in 0 .. T - 1; callers clip the taps first, since the padding has no memory
    // behind it.
    return reinterpret_cast<const float*>(in + b * batch_bytes + f * row_bytes);
  }
};

// Channels c .. c + NV * kLanes of output rows t0 .. t1 of utterance b. A strip's taps and input
// columns stay in L1 over its rows (a whole row at a time would cycle through all C channels' taps
// and inputs for every row). Rows whose taps all fall inside the input go kRowBlock at a time: each
// tap's weights are loaded once for them (loads, not multiply-adds, bound this kernel).
constexpr int kRowBlock = 4;

// Needs c + NV * kLanes <= C, as whole registers are loaded and stored. Each call finishes its own
// columns completely, so strips can run in any order.
template <int NV>
void strip(const Op& op, int64_t b, int64_t t0, int64_t t1, int64_t c) {
  const auto frame = [&](int64_t f) { return op.frame(b, f) + c; };
  // Turns the sums of row t into output: (sum + bias) * scale + shift, then SiLU if asked for. The
  // bias is already in the sums, so it is scaled too. dst rows are dense, hence the plain index (b
  // * T_out + t) * C, unlike the input's byte strides.
  const auto finish = [&](int64_t t, v16* a) {
    float* o = op.out + (b * op.T_out + t) * op.C + c;
    for (int u = 0; u < NV; ++u) {
      if (op.scale != nullptr) a[u] *= load(op.scale + c + u * kLanes);
      if (op.shift != nullptr) a[u] += load(op.shift + c + u * kLanes);
      store(o + u * kLanes, op.silu ? silu16(a[u]) : a[u]);
    }
  };
  v16 b0[NV];
  for (int u = 0; u < NV; ++u) b0[u] = op.bias != nullptr ? load(op.bias + c + u * kLanes) : splat(0.0f);
  // With stride 1, left 2, 5 taps and 10 input frames, rows 0 and 1 reach before frame 0 and go
  // singly, rows 2 to 5 read frames 0 to 7 and go as a block, and rows 6 and 7 go singly because
  // fewer than four rows remain before t1 = 8.
  for (int64_t t = t0; t < t1;) {
    const int64_t first = t * op.s - op.left;  // input frame of tap 0
    const int64_t last = (t + kRowBlock - 1) * op.s - op.left;
    // Input positions grow with t, so checking the first row's first tap and the last row's end
    // covers the whole block. The test on t1 comes in as well, so that a block never writes into
    // the next item's rows.
    if (t + kRowBlock <= t1 && first >= 0 && last + op.k <= op.T) {
      v16 a[kRowBlock][NV];
      for (int j = 0; j < kRowBlock; ++j)
        for (int u = 0; u < NV; ++u) a[j][u] = b0[u];
      // Taps are the outer loop so that one load of wv serves all four rows; row j reads j * s
      // frames further on.
      for (int64_t i = 0; i < op.k; ++i) {
        v16 wv[NV];
        for (int u = 0; u < NV; ++u) wv[u] = load(op.taps + i * op.C + c + u * kLanes);
        for (int j = 0; j < kRowBlock; ++j) {
          const float* xr = frame(first + j * op.s + i);
          for (int u = 0; u < NV; ++u) a[j][u] += wv[u] * load(xr + u * kLanes);
        }
      }
      for (int j = 0; j < kRowBlock; ++j) finish(t + j, a[j]);
      t += kRowBlock;
      continue;
    }
    // Clips the taps to real frames, which equals multiplying the rest by zero. With left 2 and
    // stride 1, row 0 has first = -2 and starts at tap 2, on frame 0. A row that lies wholly in
    // padding gets i0 >= i1, skips the loop and keeps just the bias.
    const int64_t i0 = std::max<int64_t>(0, -first), i1 = std::min<int64_t>(op.k, op.T - first);
    v16 a[NV];
    for (int u = 0; u < NV; ++u) a[u] = b0[u];
    for (int64_t i = i0; i < i1; ++i) {
      const float* xr = frame(first + i);
      const float* wr = op.taps + i * op.C + c;
      for (int u = 0; u < NV; ++u) a[u] += load(wr + u * kLanes) * load(xr + u * kLanes);
    }
    finish(t, a);
    ++t;
  }
}

// src: the frames, the taps, then the bias, scale and shift that userdata names.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const uintptr_t f = reinterpret_cast<uintptr_t>(userdata);
  Op op;
  op.s = int64_t(f & kStrideMask), op.left = int64_t((f >> kLeftShift) & kPadMask),
  op.k = int64_t((f >> kTapsShift) & kTapsMask);
  op.C = x->ne[0], op.T = x->ne[1], op.T_out = dst->ne[1];
  const int64_t C = op.C, k = op.k, T_out = op.T_out, B = dst->ne[2];
  // Optional operands are packed without gaps, so their index depends on which flags are set. The
  // order bias, scale, shift must match the order in which depthwise_conv1d appends them.
  int next_src = 2;
  op.bias = (f & kBias) != 0 ? static_cast<const float*>(dst->src[next_src++]->data) : nullptr;
  op.scale = (f & kScale) != 0 ? static_cast<const float*>(dst->src[next_src++]->data) : nullptr;
  op.shift = (f & kShift) != 0 ? static_cast<const float*>(dst->src[next_src++]->data) : nullptr;
  op.silu = (f & kSilu) != 0;

  // The taps tap-major ([k][C]) so that one tap of consecutive channels is one vector load.
  thread_local std::vector<float> taps;
  // Refilled on every call, since the thread's buffer may still hold another node's taps. op.taps
  // points into it, so it must not be resized again before the items are done.
  taps.resize(size_t(k * C));
  for (int64_t c = 0; c < C; ++c)
    for (int64_t i = 0; i < k; ++i) taps[size_t(i * C + c)] = value_at(w, c * k + i);
  op.taps = taps.data();
  op.in = static_cast<const char*>(x->data);
  op.row_bytes = x->nb[1], op.batch_bytes = x->nb[2];
  op.out = static_cast<float*>(dst->data);

  // Tiles are counted per utterance, so no item crosses from one to the next. 20 output rows make
  // 3 tiles: rows 0-7, 8-15 and 16-19.
  const int64_t tiles = (T_out + kRowsPerItem - 1) / kRowsPerItem;
  WorkItems items(dst, nth, tiles * B);
  (void)ith;
  const int64_t C16 = C / kLanes * kLanes;
  for (int64_t item; items.next(item);) {
    const int64_t b = item / tiles, t0 = (item % tiles) * kRowsPerItem, t1 = std::min(T_out, t0 + kRowsPerItem);
    int64_t c = 0;
    // Widest strips first, then narrower ones for what is left. With 16 lanes, C = 100 gives one
    // strip<4> for channels 0-63, one strip<2> for 64-95 and the scalar loop for 96-99.
    for (; c + 4 * kLanes <= C16; c += 4 * kLanes) strip<4>(op, b, t0, t1, c);
    for (; c + 2 * kLanes <= C16; c += 2 * kLanes) strip<2>(op, b, t0, t1, c);
    for (; c < C16; c += kLanes) strip<1>(op, b, t0, t1, c);
    // The scalar tail must keep the same clipping and the same order of bias, scale, shift and
    // SiLU as strip, or the last channels would differ from the others.
    for (; c < C; ++c)
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t first = t * op.s - op.left;
        const int64_t i0 = std::max<int64_t>(0, -first), i1 = std::min<int64_t>(k, op.T - first);
        float a = op.bias != nullptr ? op.bias[c] : 0.0f;
        for (int64_t i = i0; i < i1; ++i) a += taps[size_t(i * C + c)] * op.frame(b, first + i)[c];
        if (op.scale != nullptr) a *= op.scale[c];
        if (op.shift != nullptr) a += op.shift[c];
        op.out[(b * T_out + t) * C + c] = op.silu ? silu1(a) : a;
      }
  }
}

// An absent operand passes, since the per-channel vectors are optional; a present one must be
// dense F32 with one value per channel, because the kernels index it directly.
bool channel_vector(const ggml_tensor* v, int64_t C) {
  return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == C);
}

// The 2-D form's userdata: strides (4 bits each), paddings and kernel sizes (8 bits each), bias.
constexpr int kS1Shift = 4, kP0Shift = 8, kP1Shift = 16, kKwShift = 24, kKhShift = 32;
// The kernel height ends at bit 39, so the bias flag takes bit 40.
constexpr uintptr_t kByte = 0xff, kBias2d = uintptr_t(1) << 40;
constexpr int kRowsPerItem2d = 4;
static_assert(sizeof(uintptr_t) >= 8, "the 2-D form's userdata needs 41 bits");

// src: x [W, H, C, N], the taps [KW, KH, C], then the bias when userdata says so. One work item is a
// few output rows of one channel; each row sums its taps tap by tap over the whole row.
void compute_2d(ggml_tensor* dst, int ith, int nth, void* userdata) {
  (void)ith;
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const uintptr_t f = reinterpret_cast<uintptr_t>(userdata);
  const int64_t s0 = int64_t(f & kStrideMask), s1 = int64_t((f >> kS1Shift) & kStrideMask),
                p0 = int64_t((f >> kP0Shift) & kByte), p1 = int64_t((f >> kP1Shift) & kByte),
                KW = int64_t((f >> kKwShift) & kByte), KH = int64_t((f >> kKhShift) & kByte);
  const float* bias = (f & kBias2d) != 0 ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
  const int64_t Wo = dst->ne[0], Ho = dst->ne[1], planes = dst->ne[2] * dst->ne[3];
  const float* in = static_cast<const float*>(x->data);
  float* out = static_cast<float*>(dst->data);
  // Output columns whose every tap lies inside the row: [lo, hi).
  const int64_t lo = std::min(Wo, (p0 + s0 - 1) / s0);
  // Column i fits when i * s0 - p0 >= 0 and i * s0 - p0 + KW <= W. For W = 9, KW = 3, s0 = 2, p0 =
  // 1 there are 5 columns, with lo = 1 and hi = 4: column 0 reads from -1 and column 4 up to 9.
  // The sign test is needed because division truncates toward zero, so -1 / 2 + 1 would count one
  // column. The max keeps the range empty, not reversed, when no column fits.
  const int64_t hi = std::max(lo, std::min(Wo, W + p0 - KW >= 0 ? (W + p0 - KW) / s0 + 1 : 0));
  thread_local std::vector<float> taps;
  taps.resize(size_t(KW * KH));
  // Remembers whose taps the buffer holds, so neighbouring items of one channel do not convert
  // them again. It starts at -1 on every call, so taps left from an earlier node are not reused.
  int64_t loaded = -1;
  const int64_t tiles = (Ho + kRowsPerItem2d - 1) / kRowsPerItem2d;
  WorkItems items(dst, nth, tiles * planes);
  for (int64_t item; items.next(item);) {
    // Planes run through all channels of one image before the next, so the channel is plane % C,
    // and images share its taps.
    const int64_t plane = item / tiles, j0 = (item % tiles) * kRowsPerItem2d,
                  j1 = std::min(Ho, j0 + kRowsPerItem2d), c = plane % C;
    if (c != loaded) {
      for (int64_t i = 0; i < KW * KH; ++i) taps[size_t(i)] = value_at(w, c * KW * KH + i);
      loaded = c;
    }
    const float b = bias != nullptr ? bias[c] : 0.0f;
    const float* xp = in + plane * W * H;
    for (int64_t j = j0; j < j1; ++j) {
      float* o = out + (plane * Ho + j) * Wo;
      // The row is summed into in place, so it has to start at zero.
      for (int64_t i = 0; i < Wo; ++i) o[i] = 0.0f;
      for (int64_t v = 0; v < KH; ++v) {
        const int64_t r = j * s1 + v - p1;
        // A line in the padding would add only zeros, so its taps are skipped.
        if (r < 0 || r >= H) continue;
        const float* xr = xp + r * W;
        for (int64_t u = 0; u < KW; ++u) {
          const float t = taps[size_t(v * KW + u)];
          // Columns below lo and from hi on check every sample; those between need no test.
          for (int64_t i = 0; i < lo; ++i) {
            const int64_t q = i * s0 + u - p0;
            if (q >= 0 && q < W) o[i] += t * xr[q];
          }
          const float* xq = xr + u - p0;
          // The common step is written as a constant, which keeps the index arithmetic simple for
          // vectorising.
          if (s0 == 2) {
            for (int64_t i = lo; i < hi; ++i) o[i] += t * xq[2 * i];
          } else {
            for (int64_t i = lo; i < hi; ++i) o[i] += t * xq[i * s0];
          }
          for (int64_t i = hi; i < Wo; ++i) {
            const int64_t q = i * s0 + u - p0;
            if (q >= 0 && q < W) o[i] += t * xr[q];
          }
        }
      }
      if (bias != nullptr)
        for (int64_t i = 0; i < Wo; ++i) o[i] += b;
    }
  }
}

// The next free bit above kBias2d; just compute_2d_rows reads it.
constexpr uintptr_t kRelu2d = uintptr_t(1) << 41;

// src: x [Cin, W, H, N] with Cin = C or 1 (one input channel under every filter), the taps
// [KW, KH, C], then the bias when userdata says so. One work item is one output row; each output
// position sums its taps that fall inside the input, C channels at a time in vectors.
void compute_2d_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  (void)ith;
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const uintptr_t f = reinterpret_cast<uintptr_t>(userdata);
  const int64_t s0 = int64_t(f & kStrideMask), s1 = int64_t((f >> kS1Shift) & kStrideMask),
                p0 = int64_t((f >> kP0Shift) & kByte), p1 = int64_t((f >> kP1Shift) & kByte),
                KW = int64_t((f >> kKwShift) & kByte), KH = int64_t((f >> kKhShift) & kByte);
  const float* bias = (f & kBias2d) != 0 ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const bool relu = (f & kRelu2d) != 0;
  const int64_t Cin = x->ne[0], W = x->ne[1], H = x->ne[2];
  const int64_t C = dst->ne[0], Wo = dst->ne[1], Ho = dst->ne[2], N = dst->ne[3];
  const bool shared = Cin == 1;  // one input channel: a broadcast sample per tap
  thread_local std::vector<float> taps;
  thread_local std::vector<const float*> at;
  thread_local std::vector<int64_t> which;
  taps.resize(size_t(KW * KH * C));
  // One slot per tap is enough, since a position lists each tap at most once.
  at.resize(size_t(KW * KH));
  which.resize(size_t(KW * KH));
  for (int64_t c = 0; c < C; ++c)
    for (int64_t i = 0; i < KW * KH; ++i) taps[size_t(i * C + c)] = value_at(w, c * KW * KH + i);
  // Plain pointers: the thread-local vectors' own would be fetched again after every store.
  const float* tp = taps.data();
  const float** ap = at.data();
  int64_t* wp = which.data();
  const float* in = static_cast<const float*>(x->data);
  float* out = static_cast<float*>(dst->data);
  const int64_t C64 = C / 64 * 64, C16 = C / kLanes * kLanes;
  const v16 zero = splat(0.0f);
  const v8 zero8 = splat8(0.0f);
  WorkItems items(dst, nth, Ho * N);
  for (int64_t item; items.next(item);) {
    const int64_t n = item / Ho, j = item % Ho;
    for (int64_t i = 0; i < Wo; ++i) {
      // The list is built once per position and then reused by every channel group, so the bounds
      // tests do not recur in the vector loops. It may stay empty when the window lies wholly in
      // padding; the output is then the bias or zero, after the ReLU if set.
      int64_t m = 0;  // the taps inside the input and the samples they read
      for (int64_t v = 0; v < KH; ++v) {
        const int64_t r = j * s1 + v - p1;
        if (r < 0 || r >= H) continue;
        for (int64_t u = 0; u < KW; ++u) {
          const int64_t q = i * s0 + u - p0;
          if (q < 0 || q >= W) continue;
          // The two arrays run in step: wp holds the tap's row in the [tap][C] buffer, ap the
          // first channel of the sample it multiplies.
          wp[m] = v * KW + u;
          ap[m++] = in + ((n * H + r) * W + q) * Cin;
        }
      }
      float* o = out + ((n * Ho + j) * Wo + i) * C;
      int64_t c = 0;
      // Eight accumulators of eight lanes hold 64 channels while all taps are summed, so the
      // output is stored once. C = 100 takes one such group, two groups of 16, then four single
      // channels.
      for (; c < C64; c += 64) {
        v8 acc[8];
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) acc[l] = bias != nullptr ? load8(bias + c + 8 * l) : zero8;
        // Tested outside the tap loop; a shared input has a single value per sample, so reading
        // ap[t] + c would land on other positions.
        if (shared) {
          for (int64_t t = 0; t < m; ++t) {
            const float* wr = tp + wp[t] * C + c;
            const v8 xv = splat8(ap[t][0]);
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) acc[l] += load8(wr + 8 * l) * xv;
          }
        } else {
          for (int64_t t = 0; t < m; ++t) {
            const float* wr = tp + wp[t] * C + c;
            const float* xr = ap[t] + c;
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) acc[l] += load8(wr + 8 * l) * load8(xr + 8 * l);
          }
        }
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) store8(o + c + 8 * l, relu ? vmax8(acc[l], zero8) : acc[l]);
      }
      for (; c < C16; c += kLanes) {
        v16 a = bias != nullptr ? load(bias + c) : zero;
        for (int64_t t = 0; t < m; ++t) {
          const float* xr = ap[t];
          a += load(tp + wp[t] * C + c) * (shared ? splat(xr[0]) : load(xr + c));
        }
        store(o + c, relu ? vmax(a, zero) : a);
      }
      for (; c < C; ++c) {
        float a = bias != nullptr ? bias[c] : 0.0f;
        for (int64_t t = 0; t < m; ++t) a += tp[wp[t] * C + c] * ap[t][shared ? 0 : c];
        o[c] = relu ? std::max(a, 0.0f) : a;
      }
    }
  }
}

}  // namespace

// Must hold before depthwise_conv1d is called. The taps are checked by element count and not by
// shape, so C may sit in any dimension after the kernel size.
bool depthwise_conv1d_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride,
                                int left, int right, const DepthwiseEpilogue& epi) {
  // Rows of contiguous channels; the rows and utterances may lie apart.
  if (x == nullptr || w == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) ||
      x->nb[1] < x->ne[0] * sizeof(float) || x->nb[2] < x->ne[1] * x->nb[1] || x->ne[3] != 1)
    return false;
  const int64_t C = x->ne[0], k = w->ne[0];
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w) || ggml_nelements(w) != k * C ||
      k < 1 || uintptr_t(k) > kTapsMask)
    return false;
  if (stride < 1 || uintptr_t(stride) > kStrideMask || left < 0 || right < 0 || uintptr_t(left) > kPadMask ||
      uintptr_t(right) > kPadMask)
    return false;
  // Ensures at least one full window. Without it a shortfall of 1 at stride 2 would still give -1
  // / 2 + 1 = 1 output row.
  if (x->ne[1] + left + right < k) return false;
  return channel_vector(b, C) && channel_vector(epi.scale, C) && channel_vector(epi.shift, C);
}

ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                              int left, int right, const DepthwiseEpilogue& epi) {
  const int64_t C = x->ne[0], T = x->ne[1], B = x->ne[2], k = w->ne[0];
  // With T = 10, left = right = 1, k = 3 and stride 2 this is 9 / 2 + 1 = 5 rows.
  const int64_t T_out = (T + left + right - k) / stride + 1;
  ggml_tensor* args[5] = {x, w};
  int n = 2;
  uintptr_t f = uintptr_t(stride) | uintptr_t(left) << kLeftShift | uintptr_t(k) << kTapsShift;
  // Each operand is appended together with its flag, as compute relies on the flags alone to find
  // it.
  if (b != nullptr) args[n++] = b, f |= kBias;
  if (epi.scale != nullptr) args[n++] = epi.scale, f |= kScale;
  if (epi.shift != nullptr) args[n++] = epi.shift, f |= kShift;
  if (epi.silu) f |= kSilu;
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, C, T_out, B, 1, args, n, compute, GGML_N_TASKS_MAX,
                                      reinterpret_cast<void*>(f)),
                       "ext.depthwise");
}

// For planes laid out as [W, H, C, N]. Padding is the same on both sides of an axis, hence 2 * p0
// and 2 * p1 in the size test.
bool depthwise_conv2d_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int s0, int s1,
                                int p0, int p1) {
  if (x == nullptr || w == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
  const int64_t C = x->ne[2], KW = w->ne[0], KH = w->ne[1];
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w) ||
      ggml_nelements(w) != KW * KH * C || KW < 1 || KH < 1 || uintptr_t(KW) > kByte || uintptr_t(KH) > kByte)
    return false;
  const auto fits = [](int s, int p) {
    return s >= 1 && uintptr_t(s) <= kStrideMask && p >= 0 && uintptr_t(p) <= kByte;
  };
  if (!fits(s0, p0) || !fits(s1, p1)) return false;
  if (x->ne[0] + 2 * p0 < KW || x->ne[1] + 2 * p1 < KH) return false;
  return channel_vector(b, C);
}

ggml_tensor* depthwise_conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                              int p0, int p1) {
  const int64_t KW = w->ne[0], KH = w->ne[1];
  const int64_t Wo = (x->ne[0] + 2 * p0 - KW) / s0 + 1, Ho = (x->ne[1] + 2 * p1 - KH) / s1 + 1;
  // b may be null here; the source count below then leaves it out, and without kBias2d compute_2d
  // does not look for a third source.
  ggml_tensor* args[3] = {x, w, b};
  uintptr_t f = uintptr_t(s0) | uintptr_t(s1) << kS1Shift | uintptr_t(p0) << kP0Shift | uintptr_t(p1) << kP1Shift |
                uintptr_t(KW) << kKwShift | uintptr_t(KH) << kKhShift;
  if (b != nullptr) f |= kBias2d;
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, Wo, Ho, x->ne[2], x->ne[3], args, b != nullptr ? 3 : 2,
                                      compute_2d, GGML_N_TASKS_MAX, reinterpret_cast<void*>(f)),
                       "ext.depthwise2d");
}

// For channels-first data [Cin, W, H, N]. The channel count comes from the taps' last dimension,
// not from x, because x may have a single channel.
bool depthwise_conv2d_rows_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int s0, int s1,
                                     int p0, int p1) {
  if (x == nullptr || w == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
  const int64_t KW = w->ne[0], KH = w->ne[1], C = w->ne[3];
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || !ggml_is_contiguous(w) || w->ne[2] != 1 || KW < 1 ||
      KH < 1 || uintptr_t(KW) > kByte || uintptr_t(KH) > kByte)
    return false;
  // A single input channel is broadcast to all C filters; any other mismatch would read past a
  // sample's channels.
  if (x->ne[0] != C && x->ne[0] != 1) return false;
  const auto fits = [](int s, int p) {
    return s >= 1 && uintptr_t(s) <= kStrideMask && p >= 0 && uintptr_t(p) <= kByte;
  };
  if (!fits(s0, p0) || !fits(s1, p1)) return false;
  if (x->ne[1] + 2 * p0 < KW || x->ne[2] + 2 * p1 < KH) return false;
  return channel_vector(b, C);
}

ggml_tensor* depthwise_conv2d_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                                   int p0, int p1, bool relu) {
  const int64_t KW = w->ne[0], KH = w->ne[1], C = w->ne[3];
  // Width and height are dimensions 1 and 2 of x here, and the output keeps channels innermost as
  // [C, Wo, Ho, N], the order in which compute_2d_rows stores them.
  const int64_t Wo = (x->ne[1] + 2 * p0 - KW) / s0 + 1, Ho = (x->ne[2] + 2 * p1 - KH) / s1 + 1;
  ggml_tensor* args[3] = {x, w, b};
  uintptr_t f = uintptr_t(s0) | uintptr_t(s1) << kS1Shift | uintptr_t(p0) << kP0Shift | uintptr_t(p1) << kP1Shift |
                uintptr_t(KW) << kKwShift | uintptr_t(KH) << kKhShift;
  if (b != nullptr) f |= kBias2d;
  if (relu) f |= kRelu2d;
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, C, Wo, Ho, x->ne[3], args, b != nullptr ? 3 : 2,
                                      compute_2d_rows, GGML_N_TASKS_MAX, reinterpret_cast<void*>(f)),
                       "ext.depthwise2d_rows");
}

}  // namespace vocrin::ggml_ext
