// The CPU back end's IQ-panel matrix product: its gate (observed through the work-size plan), the
// panel layout against each type's reference dequantisation, and its results against the ordinary
// path (a child process with GGML_NO_IQ_PANEL set) and against a double-precision reference.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "iqp.h"

// posix_spawn takes the child's whole environment as an array, so run_child copies this one with
// its changes. POSIX leaves the declaration to the program.
extern char ** environ;

namespace {

// Bytes per superblock of eight rows: eight float row scales from 0, 16 x 8 sub-block scales from
// 64, and 16 x 128 value bytes from 192, so 192 + 2048 = 2240.
constexpr size_t kPanelBytes = 2240;
constexpr size_t kCacheLine = 64;

// The results test finds its thread-count pair by index behind these eight types, so adding or
// removing a type here shifts the indices used there.
const ggml_type kPanelTypes[] = {GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S,
                                 GGML_TYPE_IQ3_S,   GGML_TYPE_IQ2_S,  GGML_TYPE_IQ4_XS,  GGML_TYPE_IQ1_M};

// Rounds up to a multiple of 64 and leaves exact multiples alone: 0 gives 0, 64 gives 64, 65 gives
// 128.
size_t pad64(size_t n) { return (n + 63) / 64 * 64; }

// Owns one ggml context for a scope. It can't be copied, because two owners would free the same
// context twice.
struct Ctx {
  ggml_context * ctx;
  explicit Ctx(size_t bytes, bool no_alloc = false) {
    // With a null memory pointer ggml allocates the pool itself and ggml_free releases it. With
    // no_alloc set, tensors get shapes but no data.
    ggml_init_params p = {bytes, nullptr, no_alloc};
    ctx = ggml_init(p);
  }
  ~Ctx() { ggml_free(ctx); }
  Ctx(const Ctx &) = delete;
  Ctx & operator=(const Ctx &) = delete;
};

// The fixed seed makes this repeatable. The parent process relies on that to rebuild the very
// operands its child used, since both run the same binary.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto & x : v) x = dist(rng);
  return v;
}

// the CPU back end's tables (half-precision conversion among them); idempotent
void cpu_init() { ggml_cpu_init(); }

// rows x cols weights quantised to `type`, with an importance matrix of ones where the type needs one
std::vector<uint8_t> quantize(ggml_type type, const std::vector<float> & w, int64_t rows, int64_t cols) {
  cpu_init();
  std::vector<uint8_t> q(ggml_row_size(type, cols) * rows);
  std::vector<float> ones(cols, 1.0f);
  // Some types can't be quantised without an importance matrix. Ones, one entry per column, weigh
  // every column alike.
  const float * imatrix = ggml_quantize_requires_imatrix(type) ? ones.data() : nullptr;
  ggml_quantize_chunk(type, w.data(), q.data(), 0, rows, cols, imatrix);
  return q;
}

// Returns rows x cols floats, packed row by row. Q8_K blocks are unpacked by hand here, and the
// other types go through their own reference to_float.
std::vector<float> dequantize(ggml_type type, const uint8_t * q, int64_t rows, int64_t cols) {
  std::vector<float> out(rows * cols);
  if (type == GGML_TYPE_Q8_K) {
    // 292 bytes per 256 values: the float scale, 256 signed bytes, 16 block sums
    for (int64_t b = 0; b < rows * cols / 256; ++b) {
      float d;
      // The block starts at an arbitrary byte address as far as the type system knows, so the
      // float is copied out, not read through a cast pointer.
      memcpy(&d, q + b * 292, sizeof(d));
      // The values follow the four scale bytes: value 17 of block 1 is byte 292 + 4 + 17 = 313.
      // The cast restores the sign, so byte 0xFF counts as -1. The block sums aren't needed.
      for (int i = 0; i < 256; ++i) out[b * 256 + i] = d * static_cast<int8_t>(q[b * 292 + 4 + i]);
    }
    return out;
  }
  const size_t rs = ggml_row_size(type, cols);
  // Encoded rows lie rs bytes apart while decoded rows lie cols floats apart, so the two offsets
  // advance separately.
  for (int64_t r = 0; r < rows; ++r) ggml_get_type_traits(type)->to_float(q + r * rs, out.data() + r * cols, cols);
  return out;
}

// what the product sees of an F32 activation row: its Q8_K rounding
std::vector<float> q8k_round(const std::vector<float> & x, int64_t rows, int64_t cols) {
  cpu_init();
  std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_K, cols) * rows);
  // A reference must use these rounded activations. Against the unrounded ones, the error of the
  // 8-bit rounding would swamp the narrow tolerances of the tests below.
  for (int64_t r = 0; r < rows; ++r)
    ggml_get_type_traits_cpu(GGML_TYPE_Q8_K)
        ->from_float(x.data() + r * cols, q.data() + r * ggml_row_size(GGML_TYPE_Q8_K, cols), cols);
  return dequantize(GGML_TYPE_Q8_K, q.data(), rows, cols);
}

// ---------------------------------------------------------------------------------------------
// Gate

struct GateCase {
  const char * name;
  ggml_type type;
  int64_t ne00, ne01, ne02, ne03;  // weights
  int64_t ne11, ne12;              // activation columns and matrices
  ggml_type src1_type;
  bool strided;  // weights as a view of every other superblock row, not contiguous
  // What the gate should answer for this shape.
  bool panel;
};

// Builds only the tensors and the product node, without data, so the caller can ask the gate and
// the planner about it.
ggml_tensor * build_mul_mat(ggml_context * ctx, const GateCase & c) {
  ggml_tensor * a = ggml_new_tensor_4d(ctx, c.type, c.strided ? 2 * c.ne00 : c.ne00, c.ne01, c.ne02, c.ne03);
  // The view keeps the row stride of the doubled parent. For ne00 = 512, rows are four superblocks
  // apart and only the first two are seen. The view is 2-D, so a strided case must have ne02 =
  // ne03 = 1.
  if (c.strided) a = ggml_view_2d(ctx, a, c.ne00, c.ne01, a->nb[1], 0);
  ggml_tensor * b = ggml_new_tensor_4d(ctx, c.src1_type, c.ne00, c.ne11, c.ne12, c.ne03);
  return ggml_mul_mat(ctx, a, b);
}

// Checks the gate twice for each shape: by asking it directly, and by the work size the planner
// reserves, which grows by the panels exactly when the product will use them.
TEST(IqPanelGate, TakesMulMatExactlyWhenTheGateHolds) {
  ASSERT_TRUE(ggml_cpu_has_avx2()) << "the panel needs AVX2";
  // Each refused case breaks one condition and meets the others as far as its shape allows, such
  // as 7 columns beside 8, so that a failure points at the condition at fault.
  std::vector<GateCase> cases = {
      {"iq4_nl is not a panel type", GGML_TYPE_IQ4_NL, 4096, 64, 1, 1, 16, 1, GGML_TYPE_F32, false, false},
      {"q4_k is not a panel type", GGML_TYPE_Q4_K, 4096, 64, 1, 1, 16, 1, GGML_TYPE_F32, false, false},
      {"7 columns", GGML_TYPE_IQ2_XXS, 512, 16, 1, 1, 7, 1, GGML_TYPE_F32, false, false},
      {"8 columns", GGML_TYPE_IQ2_XXS, 512, 16, 1, 1, 8, 1, GGML_TYPE_F32, false, true},
      {"rows not a multiple of 8", GGML_TYPE_IQ3_S, 512, 12, 1, 1, 16, 1, GGML_TYPE_F32, false, false},
      {"3-D weights", GGML_TYPE_IQ4_XS, 512, 16, 2, 1, 16, 2, GGML_TYPE_F32, false, false},
      {"4-D operands", GGML_TYPE_IQ4_XS, 512, 16, 1, 2, 16, 1, GGML_TYPE_F32, false, false},
      {"batched activations", GGML_TYPE_IQ4_XS, 512, 16, 1, 1, 9, 3, GGML_TYPE_F32, false, true},
      {"f16 activations", GGML_TYPE_IQ1_M, 512, 16, 1, 1, 16, 1, GGML_TYPE_F16, false, false},
      {"strided weights", GGML_TYPE_IQ2_S, 512, 16, 1, 1, 16, 1, GGML_TYPE_F32, true, false},
  };
  for (ggml_type t : kPanelTypes)
    cases.push_back({ggml_type_name(t), t, 1024, 32, 1, 1, 32, 1, GGML_TYPE_F32, false, true});

  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // Planning reads only shapes and types, so no tensor data is allocated.
    Ctx ctx(16 * 1024 * 1024, true);
    ggml_tensor * out = build_mul_mat(ctx.ctx, c);
    EXPECT_EQ(ggml_iqp_can_mul_mat(out), c.panel);

    ggml_cgraph * gf = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(gf, out);
    for (int nth : {1, 3}) {
      const ggml_cplan plan = ggml_graph_plan(gf, nth, nullptr);
      const ggml_type vdt = ggml_get_type_traits_cpu(c.type)->vec_dot_type;
      // Activations are converted into the work buffer only if they don't already have the type
      // the dot product reads.
      size_t cur = c.src1_type == vdt ? 0 : ggml_row_size(vdt, ggml_nelements(out->src[1]));
      // The padding starts the panels on a 64-byte boundary behind the converted activations, and
      // each thread gets a panel of its own. For the 8-column case on one thread: 4096 values are
      // 16 blocks of 292 = 4672 bytes, already a multiple of 64, plus 2 x 2240 = 9152.
      if (c.panel) cur = pad64(cur) + nth * (c.ne00 / 256) * kPanelBytes;
      // The planner adds one cache line per thread to the total, so the 8-column case on one
      // thread ends at 9152 + 64 = 9216.
      EXPECT_EQ(plan.work_size, cur + kCacheLine * nth) << nth << " threads";
    }
  }
}

// Covers the conditions that the table of shapes above can't express, by odd row lengths and by
// editing a finished node.
TEST(IqPanelGate, RefusesShapesThePlanCannotHold) {
  Ctx ctx(1024 * 1024, true);
  // a row of 4096 + 128 values is no whole number of superblocks
  ggml_tensor * a = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_IQ2_XS, 4096 + 128, 16);
  // With 16 rows and 16 columns the other size conditions hold, which leaves the row length, 4224
  // / 256 = 16.5 superblocks, as the reason to refuse.
  ggml_tensor * b = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, 4096 + 128, 16);
  EXPECT_FALSE(ggml_iqp_can_mul_mat(ggml_mul_mat(ctx.ctx, a, b)));
  // the output must be F32 with packed elements
  ggml_tensor * w = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_IQ2_XS, 512, 16);
  ggml_tensor * x = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, 512, 16);
  ggml_tensor * mm = ggml_mul_mat(ctx.ctx, w, x);
  EXPECT_TRUE(ggml_iqp_supported(mm));
  // F32 elements are 4 bytes, so a stride of 8 leaves gaps. Changing the node that was just
  // accepted isolates this condition.
  mm->nb[0] = 8;
  EXPECT_FALSE(ggml_iqp_supported(mm));
  // expert rows: more than seven
  EXPECT_FALSE(ggml_iqp_min_rows(7));
  EXPECT_TRUE(ggml_iqp_min_rows(8));
  // One thread's share: 512 values per row are two superblocks. The edited stride plays no part in
  // it.
  EXPECT_EQ(ggml_iqp_work_size(mm), 2 * kPanelBytes);
}

TEST(IqPanelGate, TakesMulMatIdWithAtLeastEightMappedRows) {
  for (int64_t n_ids : {7, 8, 15}) {
    SCOPED_TRACE(n_ids);
    Ctx ctx(1024 * 1024, true);
    const int64_t ne00 = 512, ne01 = 16, n_as = 2;
    ggml_tensor * as = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_IQ3_XXS, ne00, ne01, n_as);
    ggml_tensor * b = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, ne00, 1, n_ids);
    ggml_tensor * ids = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_I32, 1, n_ids);
    ggml_tensor * out = ggml_mul_mat_id(ctx.ctx, as, b, ids);
    // The planner sees only the number of ids, not which expert each one names. Eight rows might
    // fall 4 and 4, yet the memory must be reserved, because all eight could go to one expert.
    const bool panel = n_ids >= 8;
    EXPECT_EQ(ggml_iqp_can_mul_mat_id(out), panel);

    ggml_cgraph * gf = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(gf, out);
    const int nth = 2;
    const ggml_cplan plan = ggml_graph_plan(gf, nth, nullptr);
    // Room for the activations as Q8_K, then a row count per expert, then two 32-bit indices for
    // each pair of expert and row, then a cache line per expert. The extra eight bytes let the
    // next region be aligned.
    size_t cur = ggml_row_size(GGML_TYPE_Q8_K, ggml_nelements(b)) + sizeof(int64_t);
    cur += n_as * sizeof(int64_t) + sizeof(int64_t);
    cur += n_as * n_ids * 2 * sizeof(int32_t) + sizeof(int64_t);
    cur += kCacheLine * n_as + kCacheLine;
    // Here 64 spare bytes are added for alignment, where the plain product pads instead. With 8
    // ids: 5032 bytes so far, plus 2 x 2 x 2240 + 64 = 14056, and 14184 with the two cache lines
    // below.
    if (panel) cur += nth * (ne00 / 256) * kPanelBytes + 64;
    EXPECT_EQ(plan.work_size, cur + kCacheLine * nth);
  }
}

// ---------------------------------------------------------------------------------------------
// Panel layout: value x sub-block scale x row scale is the reference dequantised value

float block_d(ggml_type type, const uint8_t * blk) {
  if (type == GGML_TYPE_IQ1_M) {
    // the half-precision scale is scattered over the top nibbles of the four scale words
    uint16_t sc[4];
    // In this type the scale words follow 48 bytes of grid indices, and no separate scale leads
    // the block.
    memcpy(sc, blk + 48, sizeof(sc));
    // Word 0 holds the lowest nibble and word 3 the highest. Top nibbles 0, 0, 0xC and 3 give
    // 0x3C00, which is 1.0 in half precision.
    const uint16_t h = (sc[0] >> 12) | ((sc[1] >> 8) & 0x00f0) | ((sc[2] >> 4) & 0x0f00) | (sc[3] & 0xf000);
    return ggml_fp16_to_fp32(h);
  }
  uint16_t h;
  memcpy(&h, blk, sizeof(h));
  return ggml_fp16_to_fp32(h);
}

// The panel stores sub-block scales and values as small integers and moves the leftover fraction
// into the row scale. The factors are powers of two, so multiplying by them is exact and the test
// can compare with equality.
float row_scale_factor(ggml_type type) {
  switch (type) {
    case GGML_TYPE_IQ3_XXS: return 0.25f;
    case GGML_TYPE_IQ3_S:
    case GGML_TYPE_IQ4_XS: return 1.0f;
    // Covers the other five panel types. A new type with another fraction needs its own case.
    default: return 0.125f;
  }
}

TEST(IqPanelLayout, DecodesEightRowsToTheReferenceValues) {
  const int64_t nsb = 2, cols = nsb * 256;
  for (ggml_type type : kPanelTypes) {
    SCOPED_TRACE(ggml_type_name(type));
    const auto w = random_floats(8 * cols, 11 + type);
    const auto q = quantize(type, w, 8, cols);
    const auto ref = dequantize(type, q.data(), 8, cols);
    const size_t rs = ggml_row_size(type, cols);

    // The filler is non-zero, so a byte the decoder forgets to write shows up as a wrong value and
    // can't pass for a zero.
    std::vector<uint8_t> panel(nsb * kPanelBytes, 0xAA);
    ggml_iqp_dequant_panel(type, q.data(), rs, nsb, panel.data());

    int mismatches = 0;
    for (int64_t s = 0; s < nsb; ++s) {
      const uint8_t * p = panel.data() + s * kPanelBytes;
      for (int r = 0; r < 8; ++r) {
        float row_scale;
        memcpy(&row_scale, p + 4 * r, sizeof(float));
        const uint8_t * blk = q.data() + r * rs + s * ggml_type_size(type);
        EXPECT_EQ(row_scale, block_d(type, blk) * row_scale_factor(type)) << "row " << r;
        for (int m = 0; m < 16; ++m) {
          // One signed scale per row for each sub-block of 16 values, with the eight rows side by
          // side.
          const int8_t sub = static_cast<int8_t>(p[64 + 8 * m + r]);
          for (int step = 0; step < 4; ++step) {
            for (int e = 0; e < 4; ++e) {
              // Each step is 32 bytes holding four consecutive values of each row: rows 0 to 3 in
              // the low 16 bytes, rows 4 to 7 in the high ones. Sub-block 1, step 2, row 5, value
              // 3 is byte 192 + 128 + 64 + 16 + 4 + 3 = 407, and stands for value 16 + 8 + 3 = 27
              // of the superblock.
              const size_t off = 192 + 128 * m + 32 * step + (r < 4 ? 0 : 16) + 4 * (r % 4) + e;
              const int8_t v = static_cast<int8_t>(p[off]);
              const float got = row_scale * sub * v;
              const float want = ref[r * cols + s * 256 + 16 * m + 4 * step + e];
              // Counts every mismatch but reports the first five, as one layout error can spoil
              // thousands of values.
              if (got != want && ++mismatches <= 5)
                ADD_FAILURE() << "superblock " << s << " row " << r << " value " << 16 * m + 4 * step + e << ": "
                              << got << " != " << want;
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(IqPanelLayout, DotProductGivesEightRowsForFourColumns) {
  const int64_t nsb = 3, cols = nsb * 256;
  const ggml_type type = GGML_TYPE_IQ2_S;
  const auto w = random_floats(8 * cols, 5);
  const auto q = quantize(type, w, 8, cols);
  const auto wd = dequantize(type, q.data(), 8, cols);
  std::vector<uint8_t> panel(nsb * kPanelBytes);
  ggml_iqp_dequant_panel(type, q.data(), ggml_row_size(type, cols), nsb, panel.data());

  const auto x = random_floats(4 * cols, 6);
  const size_t q8 = ggml_row_size(GGML_TYPE_Q8_K, cols);
  std::vector<uint8_t> xq(4 * q8);
  for (int c = 0; c < 4; ++c) ggml_get_type_traits_cpu(GGML_TYPE_Q8_K)->from_float(x.data() + c * cols, xq.data() + c * q8, cols);
  const auto xd = dequantize(GGML_TYPE_Q8_K, xq.data(), 4, cols);
  const void * rows[4] = {xq.data(), xq.data() + q8, xq.data() + 2 * q8, xq.data() + 3 * q8};

  // Wider than the eight results per column, so the three floats between columns keep the filler
  // -7 unless the kernel writes too far.
  const size_t stride = 11;  // floats between columns
  std::vector<float> out(4 * stride, -7.0f);
  ggml_iqp_dot_panel_q8k(nsb, out.data(), stride, panel.data(), rows);
  for (int c = 0; c < 4; ++c) {
    for (size_t r = 0; r < stride; ++r) {
      if (r >= 8) {
        EXPECT_EQ(out[c * stride + r], -7.0f) << "written past the eight rows";
        continue;
      }
      double want = 0, mag = 0;
      for (int64_t k = 0; k < cols; ++k) {
        want += double(wd[r * cols + k]) * xd[c * cols + k];
        // Rounding error grows with the size of the terms, not of the sum, which may cancel to
        // almost nothing. The tolerance therefore follows the sum of magnitudes.
        mag += std::fabs(double(wd[r * cols + k]) * xd[c * cols + k]);
      }
      EXPECT_NEAR(out[c * stride + r], want, 1e-5 * mag + 1e-6) << "row " << r << " column " << c;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Results: the same graphs in two child processes, with and without GGML_NO_IQ_PANEL

struct ProductCase {
  ggml_type type;
  // ne11 is not read for MUL_MAT_ID, where the number of columns is the sum of the expert rows.
  int64_t ne00, ne01, ne11;
  int64_t expert_rows[2];  // MUL_MAT_ID: mapped rows of experts 0 and 1; {0, 0} for MUL_MAT
  int threads;
  uint32_t seed;
};

// Parent and child each build this list and match results by position alone, so it must come out
// the same in both.
std::vector<ProductCase> product_cases() {
  std::vector<ProductCase> cs;
  uint32_t seed = 0;
  for (ggml_type t : kPanelTypes) cs.push_back({t, 512, 16, 10, {0, 0}, 2, ++seed});
  // the same product on one and on three threads
  cs.push_back({GGML_TYPE_IQ4_XS, 768, 64, 37, {0, 0}, 1, 50});
  cs.push_back({GGML_TYPE_IQ4_XS, 768, 64, 37, {0, 0}, 3, 50});
  // Expert 0 stays below the eight-row minimum and expert 1 just reaches it, while the total of 15
  // passes the gate, so one product has experts on both sides of the threshold.
  cs.push_back({GGML_TYPE_IQ2_XXS, 512, 24, 0, {7, 8}, 2, 60});
  // 9 and 13 rows are no multiples of the four columns the panel kernel takes at once, as 10 and
  // 37 above aren't.
  cs.push_back({GGML_TYPE_IQ1_M, 512, 16, 0, {9, 13}, 3, 61});
  return cs;
}

struct Operands {
  std::vector<float> w, x;
  std::vector<uint8_t> wq;
  std::vector<int32_t> ids;
  int64_t n_as, n_cols;
};

Operands operands(const ProductCase & c) {
  Operands o;
  const bool id = c.expert_rows[0] + c.expert_rows[1] > 0;
  o.n_as = id ? 2 : 1;
  o.n_cols = id ? c.expert_rows[0] + c.expert_rows[1] : c.ne11;
  // The offsets 100 and 200 keep weights and activations from sharing a random sequence.
  o.w = random_floats(o.n_as * c.ne01 * c.ne00, 100 + c.seed);
  o.x = random_floats(o.n_cols * c.ne00, 200 + c.seed);
  // The experts are quantised as one tall matrix, so row r of expert e is row e * ne01 + r.
  o.wq = quantize(c.type, o.w, o.n_as * c.ne01, c.ne00);
  if (id) {
    // experts interleaved over the tokens so that each expert's rows are scattered
    int64_t left[2] = {c.expert_rows[0], c.expert_rows[1]};
    for (int64_t t = 0; t < o.n_cols; ++t) {
      // Alternates while both experts have rows left, then gives the rest to the other. With {9,
      // 13}, tokens 0 to 17 alternate and tokens 18 to 21 all go to expert 1.
      const int e = (left[1] > 0 && (t % 2 == 1 || left[0] == 0)) ? 1 : 0;
      --left[e];
      o.ids.push_back(e);
    }
  }
  return o;
}

struct ProductResult {
  bool panel;
  std::vector<float> out;  // [ne01] per column
};

ProductResult run_product(const ProductCase & c, const Operands & o) {
  // Real memory this time: the pool holds the operands, the result and the work buffer that the
  // compute call takes from the context.
  Ctx ctx(64 * 1024 * 1024);
  const bool id = !o.ids.empty();
  ggml_tensor * a = ggml_new_tensor_3d(ctx.ctx, c.type, c.ne00, c.ne01, o.n_as);
  memcpy(a->data, o.wq.data(), o.wq.size());
  ggml_tensor * out;
  if (id) {
    ggml_tensor * b = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, c.ne00, 1, o.n_cols);
    memcpy(b->data, o.x.data(), o.x.size() * sizeof(float));
    ggml_tensor * ids = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_I32, 1, o.n_cols);
    memcpy(ids->data, o.ids.data(), o.ids.size() * sizeof(int32_t));
    out = ggml_mul_mat_id(ctx.ctx, a, b, ids);
  } else {
    ggml_tensor * b = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, c.ne00, o.n_cols);
    memcpy(b->data, o.x.data(), o.x.size() * sizeof(float));
    out = ggml_mul_mat(ctx.ctx, a, b);
  }
  ggml_cgraph * gf = ggml_new_graph(ctx.ctx);
  ggml_build_forward_expand(gf, out);
  ProductResult r;
  // Asked inside the process that computes, so the answer reflects its environment variables.
  r.panel = id ? ggml_iqp_can_mul_mat_id(out) : ggml_iqp_can_mul_mat(out);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, gf, c.threads), GGML_STATUS_SUCCESS);
  // The result is copied out because its memory goes with the context at the end of this function.
  r.out.assign(static_cast<float *>(out->data), static_cast<float *>(out->data) + ggml_nelements(out));
  return r;
}

// Child mode: run every product case and write the results, then leave.
[[maybe_unused]] const int child_mode = [] {
  // This initialiser runs before main. In a child it never returns, so no test starts there; in
  // the parent the variable is unset and nothing happens.
  const char * path = getenv("IQP_TEST_CHILD_OUT");
  if (path == nullptr) return 0;
  std::ofstream f(path, std::ios::binary);
  const auto cases = product_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ProductResult r = run_product(cases[i], operands(cases[i]));
    // Each record is one byte for the gate, an 8-byte count and the raw floats. run_child reads
    // them in the same order.
    const uint8_t panel = r.panel;
    const uint64_t n = r.out.size();
    f.write(reinterpret_cast<const char *>(&panel), 1);
    f.write(reinterpret_cast<const char *>(&n), sizeof(n));
    f.write(reinterpret_cast<const char *>(r.out.data()), n * sizeof(float));
  }
  // Closing flushes the stream, so a failed last write is still seen in the exit status below.
  f.close();
  _exit(f ? 0 : 3);
}();

std::vector<ProductResult> run_child(bool no_panel) {
  // mkstemp replaces the X characters in place, so this must be a writable array. The child opens
  // the file by this name.
  char tmpl[] = "/tmp/iqp-test-XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  close(fd);
  std::vector<std::string> env_s;
  // Drops inherited copies of both variables. Otherwise a GGML_NO_IQ_PANEL set for the parent
  // would also turn the panel off in the run meant to use it.
  for (char ** e = environ; *e; ++e)
    if (strncmp(*e, "GGML_NO_IQ_PANEL=", 17) != 0 && strncmp(*e, "IQP_TEST_CHILD_OUT=", 19) != 0) env_s.push_back(*e);
  env_s.push_back(std::string("IQP_TEST_CHILD_OUT=") + tmpl);
  if (no_panel) env_s.push_back("GGML_NO_IQ_PANEL=");  // empty still disables it
  std::vector<char *> envp;
  // The pointers are taken once env_s is complete, as a later push_back could move the strings.
  for (auto & s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char * argv[] = {self, nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  std::vector<ProductResult> rs;
  std::ifstream f(tmpl, std::ios::binary);
  uint8_t panel;
  // The file has no record count: a failed read of the next record's first byte marks the end. A
  // child that stopped early yields too few records, which the caller's size checks catch.
  while (f.read(reinterpret_cast<char *>(&panel), 1)) {
    uint64_t n = 0;
    f.read(reinterpret_cast<char *>(&n), sizeof(n));
    ProductResult r{panel != 0, std::vector<float>(n)};
    f.read(reinterpret_cast<char *>(r.out.data()), n * sizeof(float));
    rs.push_back(std::move(r));
  }
  unlink(tmpl);
  return rs;
}

TEST(IqPanelProduct, AgreesWithTheOrdinaryPathAndAReference) {
  const auto cases = product_cases();
  const auto with = run_child(false);
  const auto without = run_child(true);
  ASSERT_EQ(with.size(), cases.size());
  ASSERT_EQ(without.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto & c = cases[i];
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " case " + std::to_string(i));
    EXPECT_TRUE(with[i].panel);
    EXPECT_FALSE(without[i].panel) << "GGML_NO_IQ_PANEL= must disable the panel";

    // Rebuilt from the seed, not sent by the child, as the same binary gives the same values.
    const Operands o = operands(c);
    const auto wd = dequantize(c.type, o.wq.data(), o.n_as * c.ne01, c.ne00);
    const auto xd = q8k_round(o.x, o.n_cols, c.ne00);
    ASSERT_EQ(with[i].out.size(), size_t(o.n_cols * c.ne01));
    ASSERT_EQ(without[i].out.size(), with[i].out.size());
    int bad = 0;
    for (int64_t col = 0; col < o.n_cols; ++col) {
      const int64_t e = o.ids.empty() ? 0 : o.ids[col];
      for (int64_t r = 0; r < c.ne01; ++r) {
        double want = 0, mag = 0;
        for (int64_t k = 0; k < c.ne00; ++k) {
          const double p = double(wd[(e * c.ne01 + r) * c.ne00 + k]) * xd[col * c.ne00 + k];
          want += p;
          mag += std::fabs(p);
        }
        const float p = with[i].out[col * c.ne01 + r], s = without[i].out[col * c.ne01 + r];
        // Loose enough for float summation in another order, and still scaled by the terms. The
        // constant covers sums whose terms are all close to zero.
        const double tol = 2e-6 * mag + 1e-6;
        if ((std::fabs(p - s) > tol || std::fabs(p - want) > tol) && ++bad <= 5)
          ADD_FAILURE() << "column " << col << " row " << r << ": panel " << p << ", ordinary " << s << ", reference "
                        << want;
      }
    }
    EXPECT_EQ(bad, 0);
  }
  // the thread count changes only who computes a panel, not the arithmetic
  EXPECT_EQ(with[8].out, with[9].out);
}

}  // namespace
