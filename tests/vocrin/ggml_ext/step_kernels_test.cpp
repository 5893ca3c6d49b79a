// The decoder step's kernels against the tensor library's own operations: attention of one query
// per head over a cache laid out as the decoder's (rows of all heads, F32 or F16, masked keys),
// the few-token products (F32 or F16 weights as stored, a model's F32, F16 or Q8_0 weights through
// their packed copy; fused bias, GELU, residual, three at once) and the packed layer with
// half-precision model weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml_ext/attention.h"
#include "ggml_ext/linear.h"
#include "kit/kit.h"
#include "stock_products.h"

namespace {

// Tk is the number of cached keys, hd the head width and H the query heads. Hkv below H means
// grouped heads: several query heads read one key and value head, so H has to be a multiple of it.
struct AttentionCase {
  int64_t hd, H, Tk;
  ggml_type type;
  std::vector<std::pair<int64_t, int64_t>> hidden;  // masked key ranges [from, to)
  const char* what;
  int64_t Hkv = 0;  // key and value heads; 0: H
};

// Rows of E = hd * H values as heads [hd, n, H], as the decoder reads its cache.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* t, int64_t hd, int64_t H) {
  // A row holds the heads of one key side by side, so the next key of a head is a whole row away
  // and the next head only hd values. For two key heads of 64 in F16 that is 256 and 128 bytes. H
  // here is the number of heads in the cache, not of the query.
  const size_t es = ggml_element_size(t);
  return ggml_view_3d(ctx, t, hd, t->ne[1], H, es * hd * H, es * hd, 0);
}

TEST(GgmlExtStepAttention, MatchesStockOperations) {
  // The lengths are chosen around chunks of 64 keys: 1500 keys make 23 full chunks and one of 28.
  // Hiding [64, 128) closes exactly the second chunk, while [3, 5) leaves the first one partly
  // open.
  const AttentionCase cases[] = {
      {64, 8, 1500, GGML_TYPE_F32, {}, "whisper-base cross cache: 24 chunks, the last one partial"},
      {64, 6, 65, GGML_TYPE_F16, {{40, 65}}, "self cache in half precision with its tail masked"},
      {32, 2, 200, GGML_TYPE_F32, {{64, 128}, {3, 5}}, "a whole chunk masked, and keys inside another"},
      {16, 3, 1, GGML_TYPE_F32, {}, "one key"},
      {64, 8, 700, GGML_TYPE_F16, {{650, 700}}, "grouped: 2 key heads for 8 query heads, 11 chunks", 2},
      {32, 4, 130, GGML_TYPE_F32, {}, "grouped: one key head for every query head", 1},
      {8, 4, 600, GGML_TYPE_F32, {{590, 600}}, "head width 8 under the vector width, grouped, 10 chunks", 2},
      {36, 6, 520, GGML_TYPE_F16, {{0, 3}}, "head width 36 in half precision, 9 chunks", 3},
      {36, 8, 83, GGML_TYPE_F32, {}, "heads of 36 (Moonshine tiny's cross cache), padded inside"},
      {52, 8, 70, GGML_TYPE_F16, {{60, 70}}, "heads of 52 in half precision (Moonshine base's self cache)"},
      {5, 3, 9, GGML_TYPE_F16, {{2, 3}}, "heads of 5: one vector, mostly padding"},
      {40, 4, 200, GGML_TYPE_F32, {{100, 200}}, "heads of 40, grouped, the later chunks masked", 2},
      {128, 2, 150, GGML_TYPE_F32, {{70, 75}}, "heads of 128: the values in two passes of registers"},
      {120, 3, 90, GGML_TYPE_F16, {}, "heads of 120 in half precision: two passes, the last vector partial"},
  };
  for (const AttentionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Queries and cache rows differ in width once heads are grouped: with hd = 64, H = 8 and Hkv =
    // 2, a query row has 512 values and a key row 128.
    const int64_t E = c.hd * c.H, Hkv = c.Hkv > 0 ? c.Hkv : c.H, Ekv = c.hd * Hkv;
    const float scale = 1.0f / std::sqrt(float(c.hd));
    vocrin_kit::ModelWriter w(uint32_t(c.Tk + c.H));
    w.add("in.q", {E, 1}, 2.0f);
    w.add("in.k", {Ekv, c.Tk}, 2.0f, c.type);
    w.add("in.v", {Ekv, c.Tk}, 1.0f, c.type);
    std::vector<float> mask(size_t(c.Tk), 0.0f);
    for (auto [from, to] : c.hidden)
      for (int64_t j = from; j < to; ++j) mask[size_t(j)] = -INFINITY;
    const bool masked = !c.hidden.empty();
    // Written in half precision because the kernel refuses an F32 mask; the stock softmax reads
    // the same tensor.
    if (masked) w.add_values("in.mask", {c.Tk, 1}, mask, GGML_TYPE_F16);
    const std::string path = vocrin_kit::temp_file("step_attention.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    ggml_tensor* mk = masked ? m.tensor("in.mask") : nullptr;
    auto query = [&](ggml_context* ctx) {
      return ggml_permute(ctx, ggml_reshape_3d(ctx, m.tensor("in.q"), c.hd, c.H, 1), 0, 2, 1, 3);  // [hd, 1, H]
    };
    // The expected result comes from stock operations on F32 copies of the cache, so for an F16
    // cache both sides start from the same rounded values.
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // Grouped heads as whole copies: query head h reads key head h / (H / Hkv).
      auto widen = [&](ggml_tensor* t) {
        // The cast also packs the strided view into contiguous memory, which the reshapes after it
        // need.
        ggml_tensor* heads = ggml_cast(ctx, cache_heads(ctx, t, c.hd, Hkv), GGML_TYPE_F32);  // [hd, Tk, Hkv]
        if (Hkv == c.H) return heads;
        ggml_tensor* r = ggml_reshape_4d(ctx, heads, c.hd, c.Tk, 1, Hkv);
        // The repeat fills the axis of length H / Hkv in front of the head axis, so copies of one
        // head end up next to each other: with 8 over 2, slots 0 to 3 hold key head 0 and slots 4
        // to 7 key head 1.
        return ggml_reshape_3d(ctx, ggml_repeat(ctx, r, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.hd, c.Tk, c.H / Hkv, Hkv)),
                               c.hd, c.Tk, c.H);
      };
      ggml_tensor* k = widen(m.tensor("in.k"));
      ggml_tensor* v = widen(m.tensor("in.v"));
      // The softmax runs over the keys, after the scores are multiplied by scale and the mask is
      // added; the last argument, 0, leaves out a position bias.
      ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, query(ctx)), mk, scale, 0.0f);  // [Tk, 1, H]
      // ggml_mul_mat sums over the first axis of both operands, so the values are turned to [Tk,
      // hd, H] to be summed over keys. It does not take a transposed first operand, hence the
      // ggml_cont.
      ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), p);   // [hd, 1, H]
      return ggml_reshape_1d(ctx, ggml_cont(ctx, o), E);
    });
    // Holds the single-thread result, the one the later thread counts are compared with.
    std::vector<float> first;
    for (int threads : {1, 2, 3, 8}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* q = query(ctx);
            ggml_tensor* k = cache_heads(ctx, m.tensor("in.k"), c.hd, Hkv);
            ggml_tensor* v = cache_heads(ctx, m.tensor("in.v"), c.hd, Hkv);
            if (!vocrin::ggml_ext::step_attention_supported(q, k, v, mk)) return nullptr;
            return ggml_reshape_1d(ctx, vocrin::ggml_ext::step_attention(ctx, q, k, v, mk, scale), E);
          },
          {}, threads);
      ASSERT_FALSE(got.empty()) << "operands refused";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
      // Bit for bit the same whatever the thread count: greedy decodes must not part with it.
      if (first.empty()) first = got;
      EXPECT_EQ(got, first) << threads << " threads";
    }
  }
}

// Sequences side by side (a batched decoder step) give each what it gives alone, bit for bit,
// each under its own mask: a batch must decode as its utterances one by one.
TEST(GgmlExtStepAttention, SequencesSideBySideGiveEachItsOwnResult) {
  // Heads of 32 and of 8 are both run, since the kernel also has to serve widths below a vector;
  // both use 4 query heads over 2 key heads.
  for (const int64_t hd : {int64_t(32), int64_t(8)}) {
    SCOPED_TRACE(hd);
    const int64_t H = 4, Hkv = 2, Tk = 300, B = 3, E = hd * H, Ekv = hd * Hkv;
    const float scale = 1.0f / std::sqrt(float(hd));
    vocrin_kit::ModelWriter w(uint32_t(hd + B));
    w.add("in.q", {E, B}, 2.0f);
    w.add("in.k", {Ekv, Tk, B}, 2.0f, GGML_TYPE_F16);
    w.add("in.v", {Ekv, Tk, B}, 1.0f, GGML_TYPE_F16);
    std::vector<float> mask(size_t(Tk * B), 0.0f);
    // With 300 keys the sequences see 300, 230 and 160 of them.
    for (int64_t b = 0; b < B; ++b)  // sequence b sees its first 300 - 70 b keys
      for (int64_t j = Tk - 70 * b; j < Tk; ++j) mask[size_t(b * Tk + j)] = -INFINITY;
    w.add_values("in.mask", {Tk, B}, mask, GGML_TYPE_F16);
    const std::string path = vocrin_kit::temp_file("step_attention_batch.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    // Sequences [first, first + n) of the batch.
    auto attend = [&](ggml_context* ctx, int64_t first, int64_t n) -> ggml_tensor* {
      ggml_tensor* qt = m.tensor("in.q");
      // The query row is read as [hd, 1, H, n]: heads lie hd floats apart and sequences one stored
      // row apart. The axis of length 1 needs a stride but is not stepped along.
      ggml_tensor* q = ggml_view_4d(ctx, qt, hd, 1, H, n, qt->nb[0] * hd, qt->nb[0] * hd, qt->nb[1], first * qt->nb[1]);
      auto heads = [&](ggml_tensor* t) {
        const size_t es = ggml_element_size(t);
        return ggml_view_4d(ctx, t, hd, Tk, Hkv, n, es * Ekv, es * hd, t->nb[2], first * t->nb[2]);
      };
      ggml_tensor* mt = m.tensor("in.mask");
      // The mask gets the shape [Tk, 1, 1, n], one row of keys per sequence, shared by that
      // sequence's heads.
      ggml_tensor* mk = ggml_view_4d(ctx, mt, Tk, 1, 1, n, mt->nb[1], mt->nb[1], mt->nb[1], first * mt->nb[1]);
      ggml_tensor* k = heads(m.tensor("in.k"));
      ggml_tensor* v = heads(m.tensor("in.v"));
      if (!vocrin::ggml_ext::step_attention_supported(q, k, v, mk)) return nullptr;
      // Flattened to E * n values with the sequences one after another, the order in which the
      // single results are appended below. The copy gives the reshape contiguous data.
      return ggml_reshape_1d(ctx, ggml_cont(ctx, vocrin::ggml_ext::step_attention(ctx, q, k, v, mk, scale)), E * n);
    };
    std::vector<float> alone;
    // One sequence at a time, each reading its own slice of queries, cache and mask; the size
    // check stops the test if the kernel refuses one.
    for (int64_t b = 0; b < B; ++b) {
      const std::vector<float> one = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) { return attend(ctx, b, 1); });
      ASSERT_EQ(one.size(), size_t(E)) << "sequence " << b << " refused";
      alone.insert(alone.end(), one.begin(), one.end());
    }
    EXPECT_NE(std::vector<float>(alone.begin(), alone.begin() + E), std::vector<float>(alone.begin() + E, alone.begin() + 2 * E))
        << "the masks reach the sequences";
    for (int threads : {1, 3}) {
      const std::vector<float> together =
          vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) { return attend(ctx, 0, B); }, {}, threads);
      EXPECT_EQ(together, alone) << threads << " threads";
    }
  }
}

TEST(GgmlExtStepAttention, RefusesWhatItDoesNotTake) {
  // The tensors made here have headers but no data, which is enough as nothing is computed. The
  // accepted q and k come first, and the refusals vary them.
  ggml_init_params p{ggml_tensor_overhead() * 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 4);
  ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 100, 4);
  ggml_tensor* kh = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 100, 4);
  ggml_tensor* q2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 2, 4);
  ggml_tensor* q40 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 40, 1, 4);
  ggml_tensor* k40 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 40, 100, 4);
  ggml_tensor* q136 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 136, 1, 4);
  ggml_tensor* k136 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 136, 100, 4);
  ggml_tensor* short_mask = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 99);
  ggml_tensor* f32_mask = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100);
  EXPECT_TRUE(vocrin::ggml_ext::step_attention_supported(q, k, k, nullptr));
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q2, k, k, nullptr)) << "two queries";
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q, k, kh, nullptr)) << "keys and values of two types";
  EXPECT_TRUE(vocrin::ggml_ext::step_attention_supported(q40, k40, k40, nullptr)) << "head width 40, padded inside";
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q136, k136, k136, nullptr)) << "head width above 128";
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q40, k, k, nullptr)) << "query and key widths differ";
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q, k, k, short_mask)) << "mask shorter than the keys";
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q, k, k, f32_mask)) << "F32 mask";
  ggml_tensor* k3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 100, 3);
  ggml_tensor* k2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 100, 2);
  // Query heads must divide evenly among key heads: 4 over 2 gives two apiece, 4 over 3 leaves one
  // over.
  EXPECT_FALSE(vocrin::ggml_ext::step_attention_supported(q, k3, k3, nullptr)) << "4 query heads over 3 key heads";
  EXPECT_TRUE(vocrin::ggml_ext::step_attention_supported(q, k2, k2, nullptr)) << "4 query heads over 2 key heads";
  ggml_free(ctx);
}

// Weights are [K, M], so K is the input width, M the output width and N the number of tokens.
// three asks for three products of the same input in one node.
struct LinearCase {
  int64_t K, M, N;
  ggml_type type;
  bool bias, gelu, residual, three;
  const char* what;
};

TEST(GgmlExtTokenLinear, MatchesStockOperations) {
  const LinearCase cases[] = {
      {512, 512, 1, GGML_TYPE_F32, true, false, false, true, "q, k and v of one token; k without bias"},
      {384, 1536, 1, GGML_TYPE_F16, true, true, false, false, "feed-forward up projection in half precision"},
      {64, 36, 4, GGML_TYPE_F32, true, false, true, false, "four tokens, a residual, rows not filling an item"},
      {48, 8, 3, GGML_TYPE_F16, false, false, true, false, "a width ending in a single vector, no bias"},
  };
  for (const LinearCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int parts = c.three ? 3 : 1;
    vocrin_kit::ModelWriter w(uint32_t(c.K + c.M + c.N));
    for (int i = 0; i < parts; ++i) {
      w.add("in.w" + std::to_string(i), {c.K, c.M}, 0.3f, c.type);
      // The middle product of three is left without a bias. A single product has only i = 0 and so
      // keeps its own.
      if (c.bias && i != 1) w.add("in.b" + std::to_string(i), {c.M}, 0.5f);
    }
    w.add("in.x", {c.K, c.N}, 1.0f);
    w.add("in.r", {c.M, c.N}, 1.0f);
    const std::string path = vocrin_kit::temp_file("token_linear.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    auto weight = [&](int i) { return m.tensor("in.w" + std::to_string(i)); };
    // Gives nullptr for a product without bias, which both the stock graph and the kernel calls
    // rely on. Its condition has to agree with the one that wrote the biases.
    auto bias = [&](int i) { return c.bias && (i != 1 || !c.three) ? m.tensor("in.b" + std::to_string(i)) : nullptr; };
    // The order is the one the fused kernel has to reproduce: product, bias, GELU, then the
    // residual, which is thus added outside the activation.
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* out = nullptr;
      for (int i = 0; i < parts; ++i) {
        ggml_tensor* y = ggml_mul_mat(ctx, ggml_cast(ctx, weight(i), GGML_TYPE_F32), m.tensor("in.x"));
        if (bias(i) != nullptr) y = ggml_add(ctx, y, bias(i));
        if (c.gelu) y = ggml_gelu_erf(ctx, y);
        if (c.residual) y = ggml_add(ctx, y, m.tensor("in.r"));
        // Concatenating along the first axis puts the three products of a token next to each
        // other. With M = 512 a token's row has 1536 values, the first 512 from weight 0.
        out = out == nullptr ? y : ggml_concat(ctx, out, y, 0);
      }
      return out;
    });
    for (int threads : {1, 2, 3}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* x = m.tensor("in.x");
            if (c.three) {
              ggml_tensor* const ws[3] = {weight(0), weight(1), weight(2)};
              ggml_tensor* const bs[3] = {bias(0), bias(1), bias(2)};
              return vocrin::ggml_ext::token_linear3(ctx, x, ws, bs);
            }
            if (!vocrin::ggml_ext::token_linear_supported(x, weight(0), bias(0))) return nullptr;
            ggml_tensor* y = vocrin::ggml_ext::token_linear(
                ctx, x, weight(0), bias(0),
                c.gelu ? vocrin::ggml_ext::Activation::gelu_erf : vocrin::ggml_ext::Activation::none);
            // The residual is attached to the node already built, so bias, activation and residual
            // are computed together, where the stock graph spends a node on each.
            return c.residual ? vocrin::ggml_ext::add_into_linear(y, m.tensor("in.r")) : y;
          },
          {}, threads);
      ASSERT_FALSE(got.empty()) << "operands refused";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
    }
  }
}

// A model's weights of every type through their kept packed copy: Q8_0 for 1-31 tokens, F32 and
// F16 from 4 (below, their stored rows are taken), against the stock F32 product of the weights
// widened by the tensor library (Q8_0 with quantised activations against the stock Q8_0 product);
// the same bits at every thread count and as the same tokens' rows of a many-token product (so a
// stream's step computes what the whole run does).
TEST(GgmlExtTokenLinear, KeptWeightsOfEveryTypeMatchTheStockProduct) {
  using vocrin::ggml_ext::Activation;
  const struct {
    ggml_type type;
    int64_t K, M, N;
    bool gelu, residual, three;
    const char* what;
  } cases[] = {
      {GGML_TYPE_Q8_0, 1024, 96, 1, false, false, false, "Q8_0, one token"},
      {GGML_TYPE_Q8_0, 1024, 64, 2, false, true, false, "Q8_0, two tokens and a residual"},
      {GGML_TYPE_Q8_0, 1120, 64, 14, true, true, false, "Q8_0, two slices, 14 tokens: blocks of 6, 6 and 2"},
      {GGML_TYPE_Q8_0, 96, 32, 31, true, false, false, "Q8_0, 31 tokens: items of whole chunks"},
      {GGML_TYPE_Q8_0, 64, 64, 5, false, false, true, "Q8_0, q, k and v in one node, the middle one without bias"},
      {GGML_TYPE_F16, 1536, 64, 13, true, true, false, "F16, two slices, 13 tokens"},
      {GGML_TYPE_F16, 80, 32, 5, false, false, true, "F16, three products"},
      {GGML_TYPE_F32, 384, 64, 7, true, true, false, "F32, seven tokens"},
      {GGML_TYPE_F32, 64, 32, 4, false, false, true, "F32, three products of four tokens"},
  };
  // More than kMaxFewTokens, so this run goes through linear() or linear3() instead of the
  // few-token kernels.
  constexpr int64_t kMany = 40;  // tokens of the many-token product the rows are compared with
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.three ? 3 : 1;
    vocrin_kit::ModelWriter w(uint32_t(c.K + c.M + c.N));
    for (int i = 0; i < n; ++i) w.add("in.w" + std::to_string(i), {c.K, c.M}, 0.2f, c.type);
    // Input and residual are stored for all 40 tokens, and a case reads the first N of them. The
    // short and the long run thus share their leading tokens, which makes their rows comparable.
    w.add("in.x", {c.K, kMany}, 1.0f);
    w.add("in.b", {c.M}, 0.5f);
    w.add("in.r", {c.M, kMany}, 1.0f);
    const std::string path = vocrin_kit::temp_file("token_linear_kept.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    // A single product repeats weight 0 in the unused slots, so no lookup is made for a tensor
    // that was not written; n tells the stock side how many to use.
    ggml_tensor* ws[3] = {m.tensor("in.w0"), m.tensor(c.three ? "in.w1" : "in.w0"), m.tensor(c.three ? "in.w2" : "in.w0")};
    ggml_tensor* const bs[3] = {m.tensor("in.b"), nullptr, m.tensor("in.b")};
    // A view of the leading rows. It starts at offset 0 and skips nothing, so it stays contiguous.
    auto first = [&](ggml_context* ctx, const char* name, int64_t tokens) {
      ggml_tensor* t = m.tensor(name);
      return ggml_view_2d(ctx, t, t->ne[0], tokens, t->nb[1], 0);
    };
    // ours over the first `tokens` tokens
    auto ours = [&](int64_t tokens) {
      // tokens is captured by value because the returned function outlives the call that received
      // it; the captures by reference refer to variables of the loop body, which live until the
      // end of the case.
      return [&, tokens](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        ggml_tensor* x = first(ctx, "in.x", tokens);
        const bool few = tokens <= vocrin::ggml_ext::kMaxFewTokens;
        if (c.three) return few ? vocrin::ggml_ext::token_linear3(ctx, x, ws, bs) : vocrin::ggml_ext::linear3(ctx, x, ws, bs);
        const Activation act = c.gelu ? Activation::gelu_erf : Activation::none;
        if (few && !vocrin::ggml_ext::token_linear_supported(x, ws[0], bs[0])) return nullptr;
        ggml_tensor* y = few ? vocrin::ggml_ext::token_linear(ctx, x, ws[0], bs[0], act)
                             : vocrin::ggml_ext::linear(ctx, x, ws[0], bs[0], act);
        // add_into_linear hands back the same node when it has taken the residual in. Any other
        // tensor would mean a separate addition, and the case then fails as refused instead of
        // passing on an unfused graph.
        if (c.residual && vocrin::ggml_ext::add_into_linear(y, first(ctx, "in.r", tokens)) != y) return nullptr;
        return y;
      };
    };
    const ggml_ext_test::Operand r = [&](ggml_context* ctx) { return first(ctx, "in.r", c.N); };
    // False only for Q8_0 weights when the kernel quantises its activations too. The stock product
    // then has to work from the quantised weights as well, or its rounding would differ from the
    // kernel's.
    const bool widen = c.type != GGML_TYPE_Q8_0 || !vocrin::ggml_ext::q8_activations_quantised();
    const std::vector<float> want = ggml_ext_test::stock_products(
        ws, bs, n, [&](ggml_context* ctx) { return first(ctx, "in.x", c.N); }, c.residual ? r : nullptr, c.gelu, c.M,
        c.N, widen);
    ASSERT_EQ(want.size(), size_t(n * c.M * c.N));
    if (c.type == GGML_TYPE_Q8_0) {
      // Has to run before mark_as_weights(): the same graph that is refused here is expected to
      // compute afterwards.
      EXPECT_TRUE(vocrin_kit::compute(ours(c.N)).empty()) << "not a model's weights";
    }
    m.mark_as_weights();
    {
      // A scratch context for headers only, to pin the border between the two kernels at 31 and 32
      // tokens.
      ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
      ggml_context* ctx = ggml_init(p);
      EXPECT_TRUE(vocrin::ggml_ext::token_linear_supported(first(ctx, "in.x", 31), ws[0], bs[0]));
      EXPECT_FALSE(vocrin::ggml_ext::token_linear_supported(first(ctx, "in.x", 32), ws[0], bs[0]))
          << "32 tokens are linear()'s";
      ggml_free(ctx);
    }
    std::vector<float> got1;
    // The first pass, on one thread, sets got1; the later ones must match it byte for byte, not
    // only within the tolerance.
    for (int threads : {1, 2, 3, 8}) {
      const std::vector<float> got = vocrin_kit::compute(ours(c.N), {}, threads);
      ASSERT_EQ(got.size(), want.size()) << threads << " threads";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
      if (got1.empty()) got1 = got;
      else EXPECT_EQ(std::memcmp(got.data(), got1.data(), got.size() * sizeof(float)), 0) << threads << " threads";
    }
    const std::vector<float> many = vocrin_kit::compute(ours(kMany), {}, 2);
    ASSERT_EQ(many.size(), size_t(n * c.M * kMany));
    // Token rows follow one another, so the first n * M * N floats of the long result belong to
    // the tokens of the short one: for M = 64 and two tokens, 128 of 2560. The leading bytes can
    // therefore be compared directly.
    EXPECT_EQ(std::memcmp(many.data(), got1.data(), got1.size() * sizeof(float)), 0) << "the many-token rows";
    // The packed copies are released by the buffer of their weights, so this comes while m still
    // holds it, before the case ends.
    vocrin::ggml_ext::release_packed_weights(m.buffer());
  }
}

TEST(GgmlExtTokenLinear, TakesOnlyAFewTokensOfSupportedShapes) {
  ggml_init_params p{ggml_tensor_overhead() * 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 32);
  ggml_tensor* x1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 1);
  // One token past kMaxStepTokens, written through the constant so that the check follows the
  // limit. These weights are not marked as a model's, and for such weights this lower limit holds,
  // not the 31 tokens of kept weights.
  ggml_tensor* x5 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, vocrin::ggml_ext::kMaxStepTokens + 1);
  ggml_tensor* w_odd = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 30);
  ggml_tensor* w_q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 32);
  EXPECT_TRUE(vocrin::ggml_ext::token_linear_supported(x1, w, nullptr));
  EXPECT_FALSE(vocrin::ggml_ext::token_linear_supported(x5, w, nullptr)) << "too many tokens";
  EXPECT_FALSE(vocrin::ggml_ext::token_linear_supported(x1, w_odd, nullptr)) << "30 output rows";
  // Q8_0 is refused here because the tensor does not belong to a model's marked weights; the test
  // above shows the same type being taken once it does.
  EXPECT_FALSE(vocrin::ggml_ext::token_linear_supported(x1, w_q8, nullptr)) << "quantised weights";
  ggml_free(ctx);
}

}  // namespace

namespace {

// The packed layer with a model's half-precision weights: panels kept in half precision, products
// accumulated in F32, as the stock product of the weights widened to F32.
TEST(GgmlExtLinear, HalfPrecisionModelWeightsMatchTheirF32Product) {
  // 45 tokens are more than the few-token kernels take, so this exercises linear() and linear3().
  constexpr int64_t K = 80, M = 64, N = 45;
  vocrin_kit::ModelWriter w(5);
  for (int i = 0; i < 3; ++i) w.add("in.w" + std::to_string(i), {K, M}, 0.3f, GGML_TYPE_F16);
  w.add("in.b", {M}, 0.5f);
  w.add("in.x", {K, N}, 1.0f);
  const std::string path = vocrin_kit::temp_file("linear_f16.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  // Comes before any graph is built, so that the kernels see the tensors as a model's weights from
  // the first call.
  m.mark_as_weights();
  auto weight = [&](int i) { return m.tensor("in.w" + std::to_string(i)); };
  // One reference serves both checks below: each token's row holds the three products side by
  // side, 3 * 64 = 192 values, with no bias on the middle one.
  const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
    ggml_tensor* out = nullptr;
    for (int i = 0; i < 3; ++i) {
      ggml_tensor* y = ggml_mul_mat(ctx, ggml_cast(ctx, weight(i), GGML_TYPE_F32), m.tensor("in.x"));
      if (i != 1) y = ggml_add(ctx, y, m.tensor("in.b"));
      out = out == nullptr ? y : ggml_concat(ctx, out, y, 0);
    }
    return out;
  });
  for (int threads : {1, 3}) {
    const std::vector<float> three = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
          ggml_tensor* const ws[3] = {weight(0), weight(1), weight(2)};
          ggml_tensor* const bs[3] = {m.tensor("in.b"), nullptr, m.tensor("in.b")};
          return vocrin::ggml_ext::linear3(ctx, m.tensor("in.x"), ws, bs);
        },
        {}, threads);
    ASSERT_FALSE(three.empty()) << "operands refused";
    EXPECT_TRUE(vocrin_kit::all_close(three, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
  }
  const std::vector<float> one = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
    if (!vocrin::ggml_ext::linear_supported(m.tensor("in.x"), weight(0), m.tensor("in.b"))) return nullptr;
    return vocrin::ggml_ext::linear(ctx, m.tensor("in.x"), weight(0), m.tensor("in.b"));
  });
  ASSERT_FALSE(one.empty()) << "operands refused";
  std::vector<float> first;
  // Picks the first product out of the joined reference. A token's row starts at n * 192 and its
  // first 64 values belong to weight 0, so token 1 gives values 192 to 255.
  for (int64_t n = 0; n < N; ++n) first.insert(first.end(), want.begin() + n * 3 * M, want.begin() + n * 3 * M + M);
  EXPECT_TRUE(vocrin_kit::all_close(one, first, vocrin_kit::kF32Tolerance));
}

}  // namespace
