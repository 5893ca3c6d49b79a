// Packed-panel matrix product. The weights are packed in panels of 32 rows (as [K][32] with
// AVX-512, as two half panels [K][16] with AVX): once, into a kept copy, for the weights of a
// model; by a node of each run for other operands. The product runs a 14 x 32 register block with
// AVX-512 (two weight vectors and fourteen broadcast activations per step of k), a 6 x 16 one
// with AVX, then the epilogue (bias, activation, residual) on the block still in registers; the threads
// take its items, a chunk of tokens against a group of panels, one at a time, chunk by chunk.
// A long inner size is cut into slices: the sums of one slice are kept in the output and carried
// into the next (the same multiply-adds in the same order), so that a chunk holds many tokens
// and the weights are read once per chunk rather than once per few tokens; the chunks are as few
// as hold the tokens, and while a panel's blocks run the next panel comes into the cache. Rows of
// activations whose stride would put a block's rows in one set of the L1 cache are copied, per
// chunk and slice, to a spacing that does not. F16 panels (and Q8_0 ones on machines without
// integer dot products) are widened to F32 per panel and chunk, so every type runs the same F32
// block; for a few tokens (AVX2) F16 ones are widened in registers instead, to the same values.
// With AVX-512 VNNI and with AVX2, Q8_0 panels (with AVX2 also Q4_K, Q5_K and Q6_K ones) hold
// bytes for integer dot products and their products run in q8_dots.cpp.
#include "ggml_ext/linear.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "gelu_vec.h"
#include "linear_rows.h"
#include "q8_dots.h"
#include "vec.h"
#include "work_items.h"

namespace vocrin::ggml_ext {
namespace {

constexpr int kRows = 2 * kLanes;  // output rows per panel
#ifdef __AVX512F__
constexpr int kTokens = 14;        // tokens per register block
#else
// Eight-float registers: the block covers half a panel at a time, 6 tokens x 16 rows in twelve
// accumulators (a block of 32 rows would not fit the sixteen registers and spill every sum).
constexpr int kHalf = 8;            // floats per register
constexpr int kPass = 2 * kHalf;    // panel rows per pass
constexpr int kTokens = 6;
#endif
#ifdef __AVX512F__
constexpr int kStep = kRows;  // a panel is [K][32]
#else
// A panel is two half panels [K][16] one after the other: a pass over one reads its weights as
// one stream of whole cache lines (rows of 32 read half at a time fill only every other line's
// sets of the L1 cache, and its prefetcher fetches lines that the pass does not use).
constexpr int kStep = kPass;
#endif
constexpr int64_t kSliceK = 768;             // longest inner size in one pass
constexpr int64_t kChunkBytes = 512 * 1024;  // activations per item, at most
constexpr int64_t kGroupBytes = 128 * 1024;  // packed weights per item
constexpr int64_t kSlicedGroupBytes = 512 * 1024;  // packed weights per item when sliced

// Weights to fetch into the cache while a block runs: `lines` lines of 64 bytes from `at` on
// every `every` steps of k (none when null).
struct Ahead {
  const char* at = nullptr;
  int64_t every = 1 << 30;
  int lines = 1;
};

// The epilogue of one block: residual rows at `res`, `res_stride` floats apart, or null.
struct Tail {
  Activation act;
  const float* res;
  int64_t res_stride;
};

// Inner indices k0 .. k0 + K of one block; the sums start from the bias on the first slice and
// from the output after it, and the epilogue runs on the last.
struct Slice {
  int64_t k0, K;
  bool first, last;
};

#ifdef __AVX512F__
// `panel`: the slice's first row of 32 weights.
template <int NR>
void block(const float* panel, const ActivationRows& x, int64_t n, const Slice& sl, const float* bias, float* out,
           int64_t out_stride, const Tail& tail, const Ahead& ahead) {
  v16 acc[NR][2];
  const v16 b0 = bias != nullptr ? load(bias) : v16{}, b1 = bias != nullptr ? load(bias + kLanes) : v16{};
  const float* xr[NR];
  for (int j = 0; j < NR; ++j) {
    acc[j][0] = sl.first ? b0 : load(out + j * out_stride);
    acc[j][1] = sl.first ? b1 : load(out + j * out_stride + kLanes);
    xr[j] = x.at(n + j) + sl.k0;
  }
  const int64_t K = sl.K;
  const char* pf = reinterpret_cast<const char*>(ahead.at);
  for (int64_t k0 = 0; k0 < K; k0 += ahead.every) {
    if (pf != nullptr)
      for (int l = 0; l < ahead.lines; ++l, pf += 64) __builtin_prefetch(pf, 0, 2);
    for (int64_t k = k0, ke = std::min(K, k0 + ahead.every); k < ke; ++k) {
      const v16 w0 = load(panel + k * kRows), w1 = load(panel + k * kRows + kLanes);
      for (int j = 0; j < NR; ++j) {
        const v16 xv = splat(xr[j][k]);
        acc[j][0] += xv * w0;
        acc[j][1] += xv * w1;
      }
    }
  }
  if (sl.last && tail.act != Activation::none)
    for (int j = 0; j < NR; ++j) {
      acc[j][0] = activate16(tail.act, acc[j][0]);
      acc[j][1] = activate16(tail.act, acc[j][1]);
    }
  if (sl.last && tail.res != nullptr)
    for (int j = 0; j < NR; ++j) {
      acc[j][0] += load(tail.res + j * tail.res_stride);
      acc[j][1] += load(tail.res + j * tail.res_stride + kLanes);
    }
  for (int j = 0; j < NR; ++j) {
    store(out + j * out_stride, acc[j][0]);
    store(out + j * out_stride + kLanes, acc[j][1]);
  }
}
#else
// The accumulators of one block of NR tokens x 16 rows after its slice: kept in the output, or
// (on the last slice) through the activation and the residual first.
template <int NR>
inline void finish(v8 (&acc)[NR][2], const Slice& sl, float* out, int64_t out_stride, const Tail& tail) {
  if (sl.last && tail.act != Activation::none)
    for (int j = 0; j < NR; ++j) {
      acc[j][0] = activate8(tail.act, acc[j][0]);
      acc[j][1] = activate8(tail.act, acc[j][1]);
    }
  if (sl.last && tail.res != nullptr)
    for (int j = 0; j < NR; ++j) {
      acc[j][0] += load8(tail.res + j * tail.res_stride);
      acc[j][1] += load8(tail.res + j * tail.res_stride + kHalf);
    }
  for (int j = 0; j < NR; ++j) {
    store8(out + j * out_stride, acc[j][0]);
    store8(out + j * out_stride + kHalf, acc[j][1]);
  }
}

// The sums' start: the bias on the first slice, the output after it.
template <int NR>
inline void start(v8 (&acc)[NR][2], const Slice& sl, const float* bias, const float* out, int64_t out_stride) {
  const v8 b0 = bias != nullptr ? load8(bias) : v8{}, b1 = bias != nullptr ? load8(bias + kHalf) : v8{};
  for (int j = 0; j < NR; ++j) {
    acc[j][0] = sl.first ? b0 : load8(out + j * out_stride);
    acc[j][1] = sl.first ? b1 : load8(out + j * out_stride + kHalf);
  }
}

// `half`: the slice's first row of 16 weights of one half panel. Each output is the same sum as
// with one pass over the whole row (bias, then k in order); the epilogue runs on the registers.
template <int NR>
void block(const float* half, const ActivationRows& x, int64_t n, const Slice& sl, const float* bias, float* out,
           int64_t out_stride, const Tail& tail, const Ahead& ahead) {
  const float* xr[NR];
  for (int j = 0; j < NR; ++j) xr[j] = x.at(n + j) + sl.k0;
  v8 acc[NR][2];
  start<NR>(acc, sl, bias, out, out_stride);
  const int64_t K = sl.K;
  const char* pf = ahead.at;
  for (int64_t k0 = 0; k0 < K; k0 += ahead.every) {
    if (pf != nullptr)
      for (int l = 0; l < ahead.lines; ++l, pf += 64) __builtin_prefetch(pf, 0, 2);
    for (int64_t k = k0, ke = std::min(K, k0 + ahead.every); k < ke; ++k) {
      const v8 w0 = load8(half + k * kPass), w1 = load8(half + k * kPass + kHalf);
      for (int j = 0; j < NR; ++j) {
        const v8 xv = splat8(xr[j][k]);
        acc[j][0] += xv * w0;
        acc[j][1] += xv * w1;
      }
    }
  }
  finish<NR>(acc, sl, out, out_stride, tail);
}
#endif

using BlockFn = void (*)(const float*, const ActivationRows&, int64_t, const Slice&, const float*, float*, int64_t,
                         const Tail&, const Ahead&);
#ifdef __AVX512F__
const BlockFn kBlocks[kTokens + 1] = {nullptr,   block<1>,  block<2>,  block<3>,  block<4>,  block<5>,  block<6>, block<7>,
                                      block<8>,  block<9>,  block<10>, block<11>, block<12>, block<13>, block<14>};
#else
const BlockFn kBlocks[kTokens + 1] = {nullptr, block<1>, block<2>, block<3>, block<4>, block<5>, block<6>};
#endif

// Where weight (k, r) of a panel of K inner values lies in it.
inline int64_t panel_at(int64_t K, int64_t k, int r) { return (r / kStep) * K * kStep + k * kStep + r % kStep; }

// Panels p0 .. p1 of w [K, M] into `out`. Each panel is written in order from 32 row streams
// (writing row by row would touch a new cache line with every value).
// Half-precision weights keep their type in the panels.
template <typename T>
void pack_panels(const ggml_tensor* w, T* out, int64_t p0, int64_t p1) {
  const int64_t K = w->ne[0];
  for (int64_t p = p0; p < p1; ++p) {
    const T* wr[kRows];
    for (int r = 0; r < kRows; ++r)
      wr[r] = reinterpret_cast<const T*>(static_cast<const char*>(w->data) + (p * kRows + r) * w->nb[1]);
    T* pk = out + p * K * kRows;
    for (int r0 = 0; r0 < kRows; r0 += kStep)
      for (int64_t k = 0; k < K; ++k)
        for (int r = r0; r < r0 + kStep; ++r) pk[panel_at(K, k, r)] = wr[r][k];
  }
}

// Q8_0 weights keep their bytes in the panels: per 32 values of k, the 32 rows' scales as floats,
// then the 32 x 32 quantised values as [k][row].
constexpr int64_t kQ8Block = 32;
constexpr int64_t kQ8PanelBlockBytes = kRows * int64_t(sizeof(float)) + kQ8Block * kRows;

#ifdef VOCRIN_Q8_DOTS
// With integer dot products the panels hold the bytes for them instead (the same size).
static_assert(kDotRows == kRows && kDotBlock == kQ8Block && kDotPanelBlockBytes == kQ8PanelBlockBytes);
#else
void pack_panels_q8(const ggml_tensor* w, int8_t* out, int64_t p0, int64_t p1) {
  const int64_t blocks = w->ne[0] / kQ8Block;
  for_each_q8_block(w, kRows, p0, p1, [&](int64_t p, int64_t b, int r, float scale, const int8_t* q) {
    int8_t* to = out + (p * blocks + b) * kQ8PanelBlockBytes;
    std::memcpy(to + r * sizeof(float), &scale, sizeof scale);
    for (int64_t k = 0; k < kQ8Block; ++k) to[kRows * int64_t(sizeof(float)) + k * kRows + r] = q[k];
  });
}
#endif

// dst [K * kRows, P] from w [K, M]; the threads split the panels.
void pack(ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t P = dst->ne[1];
  pack_panels(dst->src[0], static_cast<float*>(dst->data), P * ith / nth, P * (ith + 1) / nth);
}

// Value k of output row m of the convolution weights w [taps, C, M] (F32 or F16), taps outermost.
float tap_value(const ggml_tensor* w, int64_t m, int64_t k) {
  const int64_t C = w->ne[1];
  const char* at = static_cast<const char*>(w->data) + (k % C) * w->nb[1] + (k / C) * w->nb[0] + m * w->nb[2];
  return w->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(at))
                                  : *reinterpret_cast<const float*>(at);
}

// The packed copies of model weights, made on first use and freed with the weights' buffer. A copy
// packs one weight, the taps of a convolution, or three weights of one shape side by side (with
// their biases, zero where one has none).
enum class Form { rows, taps, three };

struct Kept {
  const ggml_tensor* src[3];
  const void* data;
  ggml_backend_buffer_t src_buffer;
  Form form;
  ggml_context* ctx;
  ggml_backend_buffer_t buffer;
  ggml_tensor* packed;
  ggml_tensor* bias;  // form three only
};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Kept>& kept() {
  static std::vector<Kept> k;
  return k;
}

#ifdef VOCRIN_K_DOTS
constexpr size_t kKCopyBytes = size_t(1) << 30;  // K-quant copies in all, at most
#endif

// The weight types the kept copies hold.
bool panel_type(ggml_type t) {
#ifdef VOCRIN_K_DOTS
  if (k_panels(t)) return true;
#endif
  return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_Q8_0;
}

bool is_model_weight(const ggml_tensor* w) {
  return w != nullptr && w->buffer != nullptr && w->data != nullptr && w->view_src == nullptr &&
         ggml_backend_buffer_is_host(w->buffer) &&
         ggml_backend_buffer_get_usage(w->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
}

// The kept copy of `src` in `form` (rows: w [K, M]; taps: the convolution w [k, C, M] as [kC, M];
// three: src[0..2] [K, M] as [K, 3M], biases b[0..2]); null when none can be made.
// The source's whole pages go back to the system (their contents kept: a private mapping's pages
// are read again from the file, others from swap): our kernels read the copy from now on. A stock
// operation that reads the source later faults its pages back in.
void page_out(const ggml_tensor* w) {
#ifdef MADV_PAGEOUT
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const uintptr_t mask = uintptr_t(page) - 1, at = reinterpret_cast<uintptr_t>(w->data);
  const uintptr_t a = (at + mask) & ~mask, e = (at + ggml_nbytes(w)) & ~mask;
  if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_PAGEOUT);  // a hint: a refusal changes nothing
#else
  (void)w;
#endif
}

struct Copy {
  ggml_tensor* packed = nullptr;
  ggml_tensor* bias = nullptr;
};

Copy kept_copy(const ggml_tensor* const src[3], Form form, const ggml_tensor* const b[3] = nullptr) {
  const ggml_tensor* w = src[0];
  const int n = form == Form::three ? 3 : 1;
  // The panels hold F32, F16, Q8_0 and (AVX2) K-quant weights; other types take the stock product.
  if (form != Form::taps && !panel_type(w->type)) return {};
  for (int i = 0; i < n; ++i)
    if (!is_model_weight(src[i]) || (form == Form::three && b[i] != nullptr && !is_model_weight(b[i])))
      return {};
  std::lock_guard<std::mutex> lock(kept_mutex());
  for (const Kept& k : kept())
    if (k.form == form && k.src[0] == w && k.data == w->data && k.src_buffer == w->buffer &&
        (form != Form::three || (k.src[1] == src[1] && k.src[2] == src[2])))
      return {k.packed, k.bias};
  const int64_t K = form == Form::taps ? w->ne[0] * w->ne[1] : w->ne[0];
  const int64_t M = form == Form::taps ? w->ne[2] : w->ne[1];
  ggml_init_params p{2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  if (ctx == nullptr) return {};
  const ggml_type type = form == Form::taps ? GGML_TYPE_F32 : w->type;
  ggml_type packed_type = type == GGML_TYPE_Q8_0 ? GGML_TYPE_I8 : type;
  int64_t panel_values = type == GGML_TYPE_Q8_0 ? K / kQ8Block * kQ8PanelBlockBytes : K * kRows;
#ifdef VOCRIN_K_DOTS
  if (k_panels(type)) {
    packed_type = k_panel_type(type);
    panel_values = K / kDotBlock * kKPanelBlockBytes / int64_t(ggml_type_size(packed_type));
    // A K-quant's copy holds a byte a weight (two or more times its own size): copies up to a
    // bound in all, so that the encoder of a speech model gets them and a large language model's
    // weights after it keep to the stock product and their own size.
    size_t held = 0;
    for (const Kept& k : kept())
      if (k.packed->type == GGML_TYPE_I16 || k.packed->type == GGML_TYPE_I32) held += ggml_nbytes(k.packed);
    if (held + size_t(n * M / kRows) * size_t(K / kDotBlock * kKPanelBlockBytes) > kKCopyBytes) {
      ggml_free(ctx);
      return {};
    }
  }
#endif
  ggml_tensor* packed = ggml_new_tensor_2d(ctx, packed_type, panel_values, n * M / kRows);
  ggml_set_name(packed, "ext.linear.packed");
  ggml_tensor* bias = form == Form::three ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3 * M) : nullptr;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
  if (buffer == nullptr) {
    ggml_free(ctx);
    return {};
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  float* out = static_cast<float*>(packed->data);
  if (form == Form::taps) {
    for (int64_t m = 0; m < M; ++m)
      for (int64_t k = 0; k < K; ++k) out[(m / kRows) * K * kRows + panel_at(K, k, int(m % kRows))] = tap_value(w, m, k);
  } else {
    for (int i = 0; i < n; ++i)
#ifdef VOCRIN_K_DOTS
      if (k_panels(type))
        pack_k_panels(src[i], static_cast<uint8_t*>(packed->data) + i * (M / kRows) * packed->nb[1], 0, M / kRows);
      else
#endif
      if (type == GGML_TYPE_Q8_0)
#ifdef VOCRIN_Q8_DOTS
        pack_dot_panels(src[i], static_cast<uint8_t*>(packed->data) + i * (M / kRows) * packed->nb[1], 0, M / kRows);
#else
        pack_panels_q8(src[i], static_cast<int8_t*>(packed->data) + i * (M / kRows) * packed->nb[1], 0, M / kRows);
#endif
      else if (type == GGML_TYPE_F16)
        pack_panels(src[i], static_cast<ggml_fp16_t*>(packed->data) + i * K * M, 0, M / kRows);
      else pack_panels(src[i], out + i * K * M, 0, M / kRows);
  }
  if (bias != nullptr)
    for (int i = 0; i < 3; ++i) {
      float* to = static_cast<float*>(bias->data) + i * M;
      if (b[i] != nullptr) std::memcpy(to, b[i]->data, size_t(M) * sizeof(float));
      else std::fill(to, to + M, 0.0f);
    }
  for (int i = 0; i < n; ++i) page_out(src[i]);
  kept().push_back(Kept{{src[0], form == Form::three ? src[1] : nullptr, form == Form::three ? src[2] : nullptr},
                        w->data, w->buffer, form, ctx, buffer, packed, bias});
  return {packed, bias};
}

// src: x, the packed weights, the bias or null, the residual or null; the activation rides in userdata.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const Epilogue e{static_cast<Activation>(reinterpret_cast<uintptr_t>(userdata)), dst->src[3]};
  linear_rows(ActivationRows{static_cast<const char*>(x->data), x->nb[1]}, x->ne[1], dst->src[1], dst->src[2], dst, ith,
              nth, e);
}

}  // namespace

ggml_tensor* kept_conv_taps(const ggml_tensor* w) {
  const ggml_tensor* src[3] = {w, nullptr, nullptr};
  return kept_copy(src, Form::taps).packed;
}

ggml_tensor* pack_weights(ggml_context* ctx, ggml_tensor* w) {
  const ggml_tensor* src[3] = {w, nullptr, nullptr};
  if (ggml_tensor* k = kept_copy(src, Form::rows).packed; k != nullptr) return k;
  if (w->type != GGML_TYPE_F32) return nullptr;
  ggml_tensor* args[1] = {w};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[0] * kRows, w->ne[1] / kRows, 1, 1, args, 1, pack,
                                      GGML_N_TASKS_MAX, nullptr),
                       "ext.linear.pack");
}

void release_packed_weights(ggml_backend_buffer_t weights) noexcept {
  if (weights == nullptr) return;
  std::vector<Kept> gone;
  {
    std::lock_guard<std::mutex> lock(kept_mutex());
    auto& k = kept();
    auto mid = std::stable_partition(k.begin(), k.end(), [&](const Kept& e) { return e.src_buffer != weights; });
    gone.assign(mid, k.end());
    k.erase(mid, k.end());
  }
  for (const Kept& e : gone) {
    ggml_backend_buffer_free(e.buffer);
    ggml_free(e.ctx);
  }
}

bool q8_activations_quantised() {
#ifdef VOCRIN_Q8_VNNI
  return true;
#else
  return false;
#endif
}

size_t packed_weight_copies() {
  std::lock_guard<std::mutex> lock(kept_mutex());
  return kept().size();
}

namespace {

// The slice k0 .. k0 + Ks of panel p as F32 weights: the panel itself for F32, else widened into
// `buf` (exactly: every F16 and every scale times a Q8_0 value is a float), laid out as a panel
// of Ks inner values. Widened once per panel and chunk of tokens, so the product runs on F32
// weights at no more than one conversion per weight per chunk.
struct PanelSlice {
  const float* w;  // weight (k0, 0)
  int64_t half;    // floats from row r to row r + 16
};

PanelSlice panel_f32(const ggml_tensor* packed, int64_t K, int64_t p, int64_t k0, int64_t Ks, float* buf) {
  if (packed->type == GGML_TYPE_F32)
    return {static_cast<const float*>(packed->data) + p * K * kRows + k0 * kStep, panel_at(K, 0, kLanes)};
  const PanelSlice widened{buf, panel_at(Ks, 0, kLanes)};
#if !defined(__AVX512F__) && defined(__AVX2__) && defined(__F16C__)
  // Eight values at a time in AVX registers (the 16-lane conversions pass through memory or run
  // value by value there); the same values.
  if (packed->type == GGML_TYPE_F16) {
    const ggml_fp16_t* h = static_cast<const ggml_fp16_t*>(packed->data) + p * K * kRows;
    for (int r0 = 0; r0 < kRows; r0 += kStep) {
      const ggml_fp16_t* from = h + panel_at(K, k0, r0);
      float* to = buf + panel_at(Ks, 0, r0);
      for (int64_t i = 0; i < Ks * kStep; i += 8) {
        __m128i v;
        std::memcpy(&v, from + i, sizeof v);
        _mm256_store_ps(to + i, _mm256_cvtph_ps(v));
      }
    }
    return widened;
  }
  // (Q8_0 panels are multiplied in integer form here: q8_dots.cpp)
  return widened;
#else
  if (packed->type == GGML_TYPE_F16) {
    const ggml_fp16_t* h = static_cast<const ggml_fp16_t*>(packed->data) + p * K * kRows;
    for (int r0 = 0; r0 < kRows; r0 += kStep)
      for (int64_t i = 0; i < Ks * kStep; i += kLanes)
        store(buf + panel_at(Ks, 0, r0) + i, load_half16(h + panel_at(K, k0, r0) + i));
    return widened;
  }
  typedef int8_t i8x16 __attribute__((vector_size(16)));
  const int8_t* panel = static_cast<const int8_t*>(packed->data) + p * packed->nb[1];
  for (int64_t b = k0 / kQ8Block; b < (k0 + Ks) / kQ8Block; ++b) {
    const int8_t* at = panel + b * kQ8PanelBlockBytes;
    const v16 s0 = load(reinterpret_cast<const float*>(at)), s1 = load(reinterpret_cast<const float*>(at) + kLanes);
    const int8_t* q = at + kRows * sizeof(float);
    for (int64_t k = 0; k < kQ8Block; ++k) {
      i8x16 q0, q1;
      std::memcpy(&q0, q + k * kRows, sizeof q0);
      std::memcpy(&q1, q + k * kRows + kLanes, sizeof q1);
      const int64_t kk = b * kQ8Block - k0 + k;
      store(buf + panel_at(Ks, kk, 0), s0 * __builtin_convertvector(q0, v16));
      store(buf + panel_at(Ks, kk, kLanes), s1 * __builtin_convertvector(q1, v16));
    }
  }
  return widened;
#endif
}

#if !defined(__AVX512F__) && defined(__AVX2__) && defined(__F16C__)
// A few tokens: the F16 weights of a half panel widened in registers, k by k, for each block of
// tokens (widening the panel into memory first pays only over many blocks). The same weights as
// panel_f32() makes and the same sums in the same order: the same bits.
// The most tokens of an item that widen in registers (measured in kernel_bench).
constexpr bool kWideInRegisters = true;
constexpr int64_t kRegisterTokensF16 = 31;

inline v8 as_v8(__m256 v) {
  v8 r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}
inline v8 wide_half8(const ggml_fp16_t* p) {
  __m128i h;
  std::memcpy(&h, p, sizeof h);
  return as_v8(_mm256_cvtph_ps(h));
}
// Rows h .. h + 16 of panel p of K inner values, the slice `sl`, tokens n .. n + NR.
template <int NR>
void f16_block(const ggml_tensor* packed, int64_t K, int64_t p, int h, const ActivationRows& x, int64_t n,
               const Slice& sl, const float* bias, float* out, int64_t out_stride, const Tail& tail) {
  const ggml_fp16_t* half = static_cast<const ggml_fp16_t*>(packed->data) + p * K * kRows + panel_at(K, sl.k0, h);
  const float* xr[NR];
  for (int j = 0; j < NR; ++j) xr[j] = x.at(n + j) + sl.k0;
  v8 acc[NR][2];
  start<NR>(acc, sl, bias, out, out_stride);
  for (int64_t k = 0; k < sl.K; ++k) {
    const v8 w0 = wide_half8(half + k * kPass), w1 = wide_half8(half + k * kPass + kHalf);
    for (int j = 0; j < NR; ++j) {
      const v8 xv = splat8(xr[j][k]);
      acc[j][0] += xv * w0;
      acc[j][1] += xv * w1;
    }
  }
  finish<NR>(acc, sl, out, out_stride, tail);
}

using WideFn = void (*)(const ggml_tensor*, int64_t, int64_t, int, const ActivationRows&, int64_t, const Slice&,
                        const float*, float*, int64_t, const Tail&);
const WideFn kHalfBlocks[kTokens + 1] = {nullptr,     f16_block<1>, f16_block<2>, f16_block<3>,
                                         f16_block<4>, f16_block<5>, f16_block<6>};
#else
constexpr bool kWideInRegisters = false;
constexpr int64_t kRegisterTokensF16 = 0;
#endif

void rows_of(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
             int nth, const Epilogue& e) {
  const bool q8 = packed->type == GGML_TYPE_I8;
  const int64_t K = q8 ? packed->ne[0] / kQ8PanelBlockBytes * kQ8Block : packed->ne[0] / kRows, P = packed->ne[1];
  const int64_t slices = K > 4 * kSliceK / 3 ? (K + kSliceK - 1) / kSliceK : 1;
  int64_t Ks = (K + slices - 1) / slices;
  if (q8) Ks = (Ks + kQ8Block - 1) / kQ8Block * kQ8Block;  // slices of whole blocks
  // The fewest chunks that hold the tokens, of even sizes in whole blocks (a last chunk of a few
  // blocks would read all the weights again for little work).
  int64_t chunk = std::max<int64_t>(kTokens, kChunkBytes / (Ks * int64_t(sizeof(float))) / kTokens * kTokens);
  const int64_t chunks = (N + chunk - 1) / chunk;
  chunk = ((N + chunks - 1) / chunks + kTokens - 1) / kTokens * kTokens;
  int64_t group = std::clamp<int64_t>((slices > 1 ? kSlicedGroupBytes : kGroupBytes) /
                                          (Ks * kRows * int64_t(sizeof(float))),
                                      1, P);
#ifndef __AVX512F__
  // Each panel's slice is read once per chunk whatever the group: groups as small as it takes for
  // every thread to have several items (a thread that runs out early leaves its core idle).
  while (group > 1 && chunks * ((P + group - 1) / group) < 4 * nth) group = (group + 1) / 2;
#endif
  const int64_t groups = (P + group - 1) / group;
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
  float* out = static_cast<float*>(dst->data);
  const int64_t out_stride = dst->nb[1] / int64_t(sizeof(float));
  const float* res = e.residual != nullptr ? static_cast<const float*>(e.residual->data) : nullptr;
  const int64_t res_stride = e.residual != nullptr ? e.residual->nb[1] / int64_t(sizeof(float)) : 0;
  const bool in_registers = kWideInRegisters && packed->type == GGML_TYPE_F16 && std::min(N, chunk) <= kRegisterTokensF16;
  // (aligned to a cache line: the passes read it a line at a time)
  thread_local std::vector<float> widened;
  constexpr size_t kLine = 64;
  if (packed->type != GGML_TYPE_F32 && !in_registers && widened.size() < size_t(Ks * kRows) + kLine / sizeof(float))
    widened.resize(size_t(Ks * kRows) + kLine / sizeof(float));
  float* buf = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(widened.data()) + kLine - 1) & ~(kLine - 1));
  // Activation rows a multiple of 2 KiB apart fall into one or two sets of the L1 cache: a block's
  // fourteen rows evict each other at every step of k. Then each item's rows of the slice are
  // copied first, an odd count of cache lines apart (every row in a set of its own).
  const bool copied = !in_registers && x.stride % 2048 == 0;
  int64_t copy_c0 = -1, copy_s = -1;  // the chunk and slice in the copy
  const int64_t spaced = (Ks + kLanes - 1) / kLanes % 2 == 0 ? (Ks + kLanes - 1) / kLanes * kLanes + kLanes
                                                              : (Ks + kLanes - 1) / kLanes * kLanes;
  thread_local std::vector<float> rows_copy;
  if (copied && rows_copy.size() < size_t(chunk * spaced) + kLine / sizeof(float))
    rows_copy.resize(size_t(chunk * spaced) + kLine / sizeof(float));
  float* rows = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(rows_copy.data()) + kLine - 1) & ~(kLine - 1));
  WorkItems items(dst, nth, chunks * groups);
  for (int64_t w; items.next(w);) {
    const int64_t c0 = (w / groups) * chunk, c1 = std::min(N, c0 + chunk);
    const int64_t p0 = (w % groups) * group, p1 = std::min(P, p0 + group);
    // The chunk's tokens in blocks of as even sizes as fit (a block of one or two tokens spends
    // its time loading weights).
    [[maybe_unused]] const int64_t T = c1 - c0, blocks = (T + kTokens - 1) / kTokens;
    for (int64_t s = 0; s * Ks < K; ++s) {
      const Slice sl{s * Ks, std::min(Ks, K - s * Ks), s == 0, (s + 1) * Ks >= K};
      // What the blocks read: the rows themselves, or their copy from the slice's first value.
      ActivationRows xb = x;
      Slice bsl = sl;
      if (copied && (copy_c0 != c0 || copy_s != s)) {
        copy_c0 = c0, copy_s = s;
        for (int64_t n = c0; n < c1; ++n)
          std::memcpy(rows + (n - c0) * spaced, x.at(n) + sl.k0, size_t(sl.K) * sizeof(float));
      }
      if (copied) {
        xb = ActivationRows{reinterpret_cast<const char*>(rows), size_t(spaced) * sizeof(float), c0};
        bsl.k0 = 0;
      }
      for (int64_t p = p0; p < p1; ++p) {
#if !defined(__AVX512F__) && defined(__AVX2__) && defined(__F16C__)
        if (in_registers) {
          for (int h = 0; h < kRows; h += kPass) {
            const int64_t m = p * kRows + h;
            for (int64_t i = 0; i < blocks; ++i) {
              const int64_t n = c0 + i * T / blocks;
              const int nr = int(c0 + (i + 1) * T / blocks - n);
              const Tail tail{e.act, res != nullptr ? res + n * res_stride + m : nullptr, res_stride};
              kHalfBlocks[nr](packed, K, p, h, x, n, sl, bias != nullptr ? bias + m : nullptr, out + n * out_stride + m,
                         out_stride, tail);
            }
          }
          continue;
        }
#endif
        const PanelSlice pk = panel_f32(packed, K, p, sl.k0, sl.K, buf);
#ifdef __AVX512F__
        // The next panel slice of this item (or the next item's first) comes into the cache while
        // this one's blocks run, a share by each (F16 panels before they are widened).
        const char* next = nullptr;
        int64_t lines = 0;
        if (packed->type == GGML_TYPE_F32 || packed->type == GGML_TYPE_F16) {
          int64_t np = p + 1, ns = s;
          if (np >= p1) np = p0, ++ns;
          if (ns * Ks >= K) np = p1, ns = 0;
          if (np < P) {
            const int64_t bytes = int64_t(ggml_type_size(packed->type));
            next = static_cast<const char*>(packed->data) + (np * K * kRows + ns * Ks * kRows) * bytes;
            lines = std::min(Ks, K - ns * Ks) * kRows * bytes / int64_t(kLine);
          }
        }
        const int64_t nb = (T + kTokens - 1) / kTokens, share = (lines + nb - 1) / nb;
        for (int64_t n = c0, i = 0; n < c1; n += kTokens, ++i) {
          const int nr = int(std::min<int64_t>(kTokens, c1 - n));
          const Tail tail{e.act, res != nullptr ? res + n * res_stride + p * kRows : nullptr, res_stride};
          Ahead ahead;
          if (next != nullptr && i * share < lines) {
            ahead.at = next + i * share * int64_t(kLine);
            ahead.every = std::max<int64_t>(1, sl.K / share);
            ahead.lines = int((share + sl.K - 1) / sl.K);
          }
          kBlocks[nr](pk.w, xb, n, bsl, bias != nullptr ? bias + p * kRows : nullptr, out + n * out_stride + p * kRows,
                      out_stride, tail, ahead);
        }
#else
        // One pass per half panel, over all tokens of the chunk; meanwhile the next half panel's
        // slice (this panel's second half, the next panel's first, or the next slice's) comes
        // into the L2 cache, a share by each block (F16 panels before they are widened).
        for (int h = 0; h < kRows; h += kPass) {
          const int64_t m = p * kRows + h;
          const char* next = nullptr;
          int64_t lines = 0;
          if (packed->type == GGML_TYPE_F32 || packed->type == GGML_TYPE_F16) {
            int64_t np = p, nh = h + kPass, ns = s;
            if (nh >= kRows) nh = 0, ++np;
            if (np >= p1) np = p0, ++ns;
            if (ns * Ks >= K) np = p1, ns = 0;
            if (np < P) {
              const int64_t bytes = int64_t(ggml_type_size(packed->type));
              next = static_cast<const char*>(packed->data) + (np * K * kRows + panel_at(K, ns * Ks, int(nh))) * bytes;
              lines = std::min(Ks, K - ns * Ks) * kPass * bytes / int64_t(kLine);
            }
          }
          const int64_t share = (lines + blocks - 1) / blocks;
          for (int64_t i = 0; i < blocks; ++i) {
            const int64_t n = c0 + i * T / blocks;
            const int nr = int(c0 + (i + 1) * T / blocks - n);
            const Tail tail{e.act, res != nullptr ? res + n * res_stride + m : nullptr, res_stride};
            Ahead ahead;
            if (next != nullptr && i * share < lines) {
              const int64_t l = std::min(share, lines - i * share);
              ahead.at = next + i * share * int64_t(kLine);
              ahead.every = std::max<int64_t>(1, sl.K / l);
              ahead.lines = int((l + sl.K - 1) / sl.K);
            }
            kBlocks[nr](pk.w + (h / kPass) * pk.half, xb, n, bsl, bias != nullptr ? bias + m : nullptr,
                        out + n * out_stride + m, out_stride, tail, ahead);
          }
        }
#endif
      }
    }
  }
}

}  // namespace

void linear_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
                 int, int nth, const Epilogue& e) {
#ifdef VOCRIN_Q8_DOTS
  if (packed->type == GGML_TYPE_I8 || packed->type == GGML_TYPE_I16 || packed->type == GGML_TYPE_I32)
    return dot_rows(x, N, packed, b, dst, nth, e);
#endif
  rows_of(x, N, packed, b, dst, nth, e);
}

namespace {

// linear()'s operands for any count of tokens.
bool operands_taken(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  if (x == nullptr || w == nullptr) return false;
  // F16 and quantised weights only as a model's (their kept copy keeps the type).
  const bool kept_type = w->type != GGML_TYPE_F32 && panel_type(w->type) && is_model_weight(w);
  if ((w->type != GGML_TYPE_F32 && !kept_type) || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1 ||
      w->ne[1] % kRows != 0)
    return false;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || x->ne[2] != 1 ||
      x->ne[3] != 1 || x->ne[1] < 1)
    return false;
  return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1] &&
                          b->ne[0] == w->ne[1]);
}

ggml_tensor* three_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]) {
  for (int i = 0; i < 3; ++i)
    if (w[i] == nullptr || !ggml_are_same_shape(w[i], w[0]) || w[i]->type != w[0]->type ||
        !operands_taken(x, w[i], b[i]))
      return nullptr;
  const Copy k = kept_copy(w, Form::three, b);
  if (k.packed == nullptr) return nullptr;
  ggml_tensor* args[3] = {x, k.packed, k.bias};
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, 3 * w[0]->ne[1], x->ne[1], 1, 1, args, 3, compute,
                                      GGML_N_TASKS_MAX, nullptr),
                       "ext.linear3");
}

}  // namespace

bool linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  return operands_taken(x, w, b) && x->ne[1] >= kRows;
}

bool kept_linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
  return is_model_weight(w) && operands_taken(x, w, b);
}

ggml_tensor* kept_linear3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]) {
  return three_node(ctx, x, w, b);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, Activation act) {
  ggml_tensor* packed = pack_weights(ctx, w);
  if (packed == nullptr) {  // F16 or quantised weights without a kept copy: the stock product
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    if (b != nullptr) y = ggml_add(ctx, y, b);
    switch (act) {
      case Activation::gelu_erf: return ggml_gelu_erf(ctx, y);
      case Activation::silu: return ggml_silu(ctx, y);
      case Activation::relu: return ggml_relu(ctx, y);
      case Activation::none: break;
    }
    return y;
  }
  ggml_tensor* args[3] = {x, packed, b};
  const uintptr_t flags = static_cast<uintptr_t>(act);
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, b != nullptr ? 3 : 2,
                                      compute, GGML_N_TASKS_MAX, reinterpret_cast<void*>(flags)),
                       "ext.linear");
}

ggml_tensor* spaced_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, Activation act) {
  ggml_tensor* packed = pack_weights(ctx, w);
  if (packed == nullptr) return linear(ctx, x, w, b, act);
  ggml_tensor* args[3] = {x, packed, b};
  const uintptr_t flags = static_cast<uintptr_t>(act);
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1] + kLanes, x->ne[1], 1, 1, args, b != nullptr ? 3 : 2,
                                  compute, GGML_N_TASKS_MAX, reinterpret_cast<void*>(flags));
  ggml_set_name(y, "ext.linear.spaced");
  return ggml_view_2d(ctx, y, w->ne[1], x->ne[1], y->nb[1], 0);
}

ggml_tensor* linear3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[3], ggml_tensor* const b[3]) {
  return x != nullptr && x->ne[1] >= kRows ? three_node(ctx, x, w, b) : nullptr;
}

ggml_tensor* add_into_linear(ggml_tensor* y, ggml_tensor* r) {
  if (y == nullptr || r == nullptr || y->op != GGML_OP_CUSTOM) return nullptr;
  // The residual's source slot: 3 in ours, 7 in the few-token form.
  const int slot = std::strcmp(y->name, "ext.linear") == 0 ? 3 : std::strcmp(y->name, "ext.token_linear") == 0 ? 7 : -1;
  if (slot < 0 || y->src[slot] != nullptr) return nullptr;
  if (r->type != GGML_TYPE_F32 || r->nb[0] != sizeof(float) || r->ne[0] != y->ne[0] || r->ne[1] != y->ne[1] ||
      r->ne[2] != 1 || r->ne[3] != 1)
    return nullptr;
  y->src[slot] = r;
  return y;
}

}  // namespace vocrin::ggml_ext
