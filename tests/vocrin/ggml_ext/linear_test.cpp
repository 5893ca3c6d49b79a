// Our packed linear layer against the tensor library's product plus bias and against torch, with
// token counts that end in a partial register block, panel counts that do not split evenly over
// the threads, activation rows with a gap between them and rows a multiple of 2 KiB apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <functional>

#include "ggml_ext/linear.h"
#include "kit/kit.h"
#include "stock_products.h"

namespace {

struct Case {
  int64_t K, M, N;
  bool bias;
  int64_t row_gap;  // extra floats between activation rows
  const char* what;
};

TEST(GgmlExtLinear, MatchesStockOperationsAndTorch) {
  const Case cases[] = {
      {384, 384, 1500, true, 0, "whisper projection"},
      {40, 32, 32, false, 0, "one panel, fewest tokens, no bias"},
      {64, 96, 45, true, 0, "three panels; 45 tokens end in a block of three"},
      {48, 64, 33, true, 8, "activation rows with a gap"},
      {64, 32, 37, true, 0, "37 tokens end in a block of one (of nine with 14-token blocks)"},
      {96, 64, 40, false, 0, "40 tokens end in a block of four (of twelve with 14-token blocks)"},
      {1100, 64, 39, true, 4, "an inner size cut into two slices"},
      {1024, 96, 130, true, 0, "rows 4 KiB apart (copied first) in two chunks of even size"},
      {1500, 64, 45, false, 548, "rows 8 KiB apart (copied first) cut into two slices"},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.K + c.N));
    w.set_str("kit.block", "ggml_ext.linear");
    w.add("in.w", {c.K, c.M}, 0.3f);
    w.add("in.xs", {c.K + c.row_gap, c.N}, 1.0f);
    if (c.bias) w.add("in.b", {c.M}, 0.5f);
    paths.push_back(vocrin_kit::temp_file("linear_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    ggml_tensor* xs = m.tensor("in.xs");
    auto x_of = [&](ggml_context* ctx) { return ggml_view_2d(ctx, xs, c.K, c.N, xs->nb[1], 0); };
    ggml_tensor* b = c.bias ? m.tensor("in.b") : nullptr;
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = ggml_mul_mat(ctx, m.tensor("in.w"), x_of(ctx));
      return b != nullptr ? ggml_add(ctx, y, b) : y;
    });
    for (int threads : {1, 2, 3}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* x = x_of(ctx);
            if (!vocrin::ggml_ext::linear_supported(x, m.tensor("in.w"), b)) return nullptr;
            return vocrin::ggml_ext::linear(ctx, x, m.tensor("in.w"), b);
          },
          {}, threads);
      ASSERT_FALSE(got.empty()) << "operands refused";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
      if (threads == 3) ours.push_back(got);
    }
    // The reference's activations: the gap-free rows of in.xs.
    std::vector<float> x(size_t(c.K * c.N));
    for (int64_t n = 0; n < c.N; ++n)
      ggml_backend_tensor_get(xs, x.data() + n * c.K, size_t(n) * xs->nb[1], size_t(c.K) * sizeof(float));
    w.add_values("in.x", {c.K, c.N}, x);
    ASSERT_TRUE(w.write(paths.back()));
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

// Nodes of the graph that `build` makes, by name.
int count_named(const std::function<ggml_tensor*(ggml_context*)>& build, const char* name) {
  ggml_init_params p{ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, build(ctx));
  int n = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) n += std::strcmp(ggml_graph_node(g, i)->name, name) == 0;
  ggml_free(ctx);
  return n;
}

// The activations and the residual done in the product's registers, with weights packed by the
// run and with the kept copy of a model's weights, against the stock product, bias, activation and
// addition.
TEST(GgmlExtLinear, EpiloguesAndKeptWeightsMatchStockOperations) {
  using vocrin::ggml_ext::Activation;
  const struct {
    int64_t K, M, N;
    bool bias;
    Activation act;
    bool residual;
    const char* what;
  } cases[] = {
      {384, 1536, 1500, true, Activation::gelu_erf, false, "whisper's first feed-forward layer"},
      {1536, 384, 1500, true, Activation::none, true, "whisper's second feed-forward layer with its residual"},
      {64, 96, 45, false, Activation::gelu_erf, true, "GELU and residual, no bias, a partial register block"},
      {512, 2048, 75, true, Activation::silu, false, "a conformer's SiLU feed-forward layer"},
      {96, 64, 40, true, Activation::relu, true, "ReLU and residual, a partial register block"},
      {40, 32, 33, true, Activation::none, false, "no epilogue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.K * 7 + c.N));
    w.add("in.w", {c.K, c.M}, 0.2f);
    w.add("in.x", {c.K, c.N}, 1.0f);
    w.add("in.b", {c.M}, 0.5f);
    w.add("in.r", {c.M, c.N}, 1.0f);
    const std::string path = vocrin_kit::temp_file("linear_epilogue.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    ggml_tensor *wt = m.tensor("in.w"), *x = m.tensor("in.x"), *r = c.residual ? m.tensor("in.r") : nullptr;
    ggml_tensor* b = c.bias ? m.tensor("in.b") : nullptr;
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = ggml_mul_mat(ctx, wt, x);
      if (b != nullptr) y = ggml_add(ctx, y, b);
      if (c.act == Activation::gelu_erf) y = ggml_gelu_erf(ctx, y);
      if (c.act == Activation::silu) y = ggml_silu(ctx, y);
      if (c.act == Activation::relu) y = ggml_relu(ctx, y);
      return r != nullptr ? ggml_add(ctx, y, r) : y;
    });
    auto ours = [&](ggml_context* ctx) -> ggml_tensor* {
      ggml_tensor* y = vocrin::ggml_ext::linear(ctx, x, wt, b, c.act);
      if (r != nullptr && vocrin::ggml_ext::add_into_linear(y, r) != y) return nullptr;
      return y;
    };
    const size_t copies = vocrin::ggml_ext::packed_weight_copies();
    for (bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "kept weights" : "weights packed by the run");
      if (kept) m.mark_as_weights();
      EXPECT_EQ(count_named(ours, "ext.linear.pack"), kept ? 0 : 1);
      for (int threads : {1, 3}) {
        const std::vector<float> got =
            vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) { return ours(ctx); }, {}, threads);
        ASSERT_FALSE(got.empty()) << "the residual was refused";
        EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
      }
      EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), copies + (kept ? 1 : 0)) << "one copy, made once";
    }
    vocrin::ggml_ext::release_packed_weights(m.buffer());
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), copies);
  }
}

// A model's F16 and Q8_0 weights, kept in their own type, against the stock product: F16 weights
// (and Q8_0 ones where the product widens them) against the F32 product of the weights widened by
// the tensor library, Q8_0 weights multiplied with quantised activations against the stock Q8_0
// product, which quantises them the same way. Inner sizes that are cut into slices (1120 into two
// of whole Q8_0 blocks), the epilogues, three products in one node; the same bits at every thread
// count.
TEST(GgmlExtLinear, KeptHalfAndQuantisedWeightsMatchTheStockProduct) {
  using vocrin::ggml_ext::Activation;
  const struct {
    ggml_type type;
    int64_t K, M, N;
    bool gelu, residual, three;
    const char* what;
  } cases[] = {
      {GGML_TYPE_F16, 384, 384, 1500, false, false, false, "F16 projection"},
      {GGML_TYPE_Q8_0, 384, 384, 1500, false, false, false, "Q8_0 projection"},
      {GGML_TYPE_F16, 1120, 64, 45, false, true, false, "F16, two slices, residual"},
      {GGML_TYPE_Q8_0, 1120, 64, 45, true, true, false, "Q8_0, slices of whole blocks, GELU and residual"},
      {GGML_TYPE_Q8_0, 1536, 96, 33, true, false, false, "Q8_0, two slices of 768"},
      {GGML_TYPE_Q8_0, 2048, 64, 150, false, true, false, "Q8_0, rows 8 KiB apart (copied), three slices, two chunks"},
      {GGML_TYPE_Q8_0, 96, 64, 47, false, false, true, "Q8_0, three products in one node"},
      {GGML_TYPE_F16, 96, 64, 47, false, false, true, "F16, three products in one node"},
      // K-quants (where the machine multiplies them in integer form): scales and minimums of
      // 32 values (Q4_K, Q5_K), scales of 16 (Q6_K)
      {GGML_TYPE_Q4_K, 512, 64, 45, true, true, false, "Q4_K, GELU and residual"},
      {GGML_TYPE_Q5_K, 1024, 96, 150, false, false, false, "Q5_K, two slices, two chunks"},
      {GGML_TYPE_Q6_K, 2048, 64, 47, false, true, false, "Q6_K, three slices, residual"},
      {GGML_TYPE_Q4_K, 256, 64, 33, false, false, true, "Q4_K, three products in one node"},
      {GGML_TYPE_Q6_K, 256, 64, 1500, false, false, false, "Q6_K projection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.three ? 3 : 1;
    vocrin_kit::ModelWriter w(uint32_t(c.K * 3 + c.N));
    for (int i = 0; i < n; ++i) w.add("in.w" + std::to_string(i), {c.K, c.M}, 0.2f, c.type);
    w.add("in.x", {c.K, c.N}, 1.0f);
    w.add("in.b", {c.M}, 0.5f);
    w.add("in.r", {c.M, c.N}, 1.0f);
    const std::string path = vocrin_kit::temp_file("linear_kept_types.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    ggml_tensor* ws[3] = {m.tensor("in.w0"), m.tensor(c.three ? "in.w1" : "in.w0"), m.tensor(c.three ? "in.w2" : "in.w0")};
    ggml_tensor *x = m.tensor("in.x"), *b = m.tensor("in.b"), *r = c.residual ? m.tensor("in.r") : nullptr;
    ggml_tensor* const bs[3] = {b, nullptr, b};
    const bool widen = c.type != GGML_TYPE_Q8_0 || !vocrin::ggml_ext::q8_activations_quantised();
    const std::vector<float> want = ggml_ext_test::stock_products(
        ws, bs, n, [&](ggml_context*) { return x; },
        r != nullptr ? ggml_ext_test::Operand([&](ggml_context*) { return r; }) : nullptr, c.gelu, c.M, c.N, widen);
    ASSERT_EQ(want.size(), size_t(n * c.M * c.N));
    auto ours = [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
      if (c.three) return vocrin::ggml_ext::linear3(ctx, x, ws, bs);
      if (!vocrin::ggml_ext::linear_supported(x, ws[0], b)) return nullptr;
      ggml_tensor* y = vocrin::ggml_ext::linear(ctx, x, ws[0], b, c.gelu ? Activation::gelu_erf : Activation::none);
      if (r != nullptr && vocrin::ggml_ext::add_into_linear(y, r) != y) return nullptr;
      return y;
    };
    EXPECT_TRUE(vocrin_kit::compute(ours).empty()) << "weights that are not a model's are refused";
    m.mark_as_weights();
    const bool k_quant = c.type == GGML_TYPE_Q4_K || c.type == GGML_TYPE_Q5_K || c.type == GGML_TYPE_Q6_K;
    if (k_quant && !vocrin::ggml_ext::linear_supported(x, ws[0], b)) continue;  // the stock product here
    const size_t copies = vocrin::ggml_ext::packed_weight_copies();
    std::vector<float> first;
    for (int threads : {1, 2, 3, 8}) {
      const std::vector<float> got = vocrin_kit::compute(ours, {}, threads);
      ASSERT_EQ(got.size(), want.size()) << threads << " threads";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
      if (first.empty()) first = got;
      else EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << threads << " threads";
    }
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), copies + 1) << "one kept copy";
    vocrin::ggml_ext::release_packed_weights(m.buffer());
  }
}

// Q8_0 weights through their kept panels against the stock Q8_0 product where both quantise the
// activations to 8 bits per block of 32 values (VNNI), else against the product of the widened
// weights (the AVX2 integer product's 16-bit activations and the widening stay within F32
// rounding of it): every token count of a few-token product and many tokens
// (chunks that end in a partial block of tokens), inner sizes of one and of three blocks, of two
// uneven slices, and of slices over several chunks, with and without the epilogues; activations
// whose blocks are all zero (a zero scale) or span magnitudes of 1e-3 to 1e3 (values that round
// to the largest level and to 0 in one block); the same bits at one and three threads.
TEST(GgmlExtLinear, Q8WeightsWithQuantisedActivationsMatchTheStockQ8Product) {
  using vocrin::ggml_ext::Activation;
  const bool widen = !vocrin::ggml_ext::q8_activations_quantised();
  std::vector<int64_t> few;
  for (int64_t n = 1; n <= vocrin::ggml_ext::kMaxFewTokens; ++n) few.push_back(n);
  few.push_back(45);
  const struct {
    int64_t K, M;
    std::vector<int64_t> tokens;
    bool gelu, residual;
    bool spread;  // zero blocks and wide magnitudes in the activations
    const char* what;
  } cases[] = {
      {96, 32, few, false, false, false, "three blocks, one panel"},
      {32, 64, {1, 2, 6, 7, 33}, true, false, false, "one block, two panels, GELU"},
      {1120, 96, {1, 3, 7, 14, 31, 45}, true, true, false, "slices of 18 and 17 blocks, GELU and residual"},
      {1536, 64, {700}, false, true, false, "slices of 768 over several chunks of tokens, residual"},
      {2048, 32, {200}, false, false, false, "three slices of 22, 22 and 20 blocks, two chunks"},
      {128, 64, {1, 5, 13, 40}, false, true, true, "zero blocks and magnitudes from 1e-3 to 1e3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t most = *std::max_element(c.tokens.begin(), c.tokens.end());
    vocrin_kit::ModelWriter w(uint32_t(c.K + c.M));
    w.add("in.w", {c.K, c.M}, 0.2f, GGML_TYPE_Q8_0);
    if (c.spread) {
      // Token n: block b all zero when (n + b) % 3 == 0, else values of 10^((k % 7) - 3) with signs
      // that alternate.
      std::vector<float> xs(size_t(c.K * most));
      for (int64_t n = 0; n < most; ++n)
        for (int64_t k = 0; k < c.K; ++k)
          xs[size_t(n * c.K + k)] = (n + k / 32) % 3 == 0 ? 0.0f : float((k + n) % 2 ? -1 : 1) * std::pow(10.0f, float(k % 7 - 3));
      w.add_values("in.x", {c.K, most}, xs);
    } else {
      w.add("in.x", {c.K, most}, 1.0f);
    }
    w.add("in.b", {c.M}, 0.5f);
    w.add("in.r", {c.M, most}, 1.0f);
    const std::string path = vocrin_kit::temp_file("linear_q8_dots.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    m.mark_as_weights();
    ggml_tensor* const ws[3] = {m.tensor("in.w"), nullptr, nullptr};
    ggml_tensor* const bs[3] = {m.tensor("in.b"), nullptr, nullptr};
    auto first = [&](ggml_context* ctx, const char* name, int64_t tokens) {
      ggml_tensor* t = m.tensor(name);
      return ggml_view_2d(ctx, t, t->ne[0], tokens, t->nb[1], 0);
    };
    for (const int64_t N : c.tokens) {
      SCOPED_TRACE(std::to_string(N) + " tokens");
      const ggml_ext_test::Operand r = [&](ggml_context* ctx) { return first(ctx, "in.r", N); };
      const std::vector<float> want = ggml_ext_test::stock_products(
          ws, bs, 1, [&](ggml_context* ctx) { return first(ctx, "in.x", N); }, c.residual ? r : nullptr, c.gelu, c.M,
          N, widen);
      auto ours = [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        ggml_tensor* x = first(ctx, "in.x", N);
        const Activation act = c.gelu ? Activation::gelu_erf : Activation::none;
        const bool few_tokens = N <= vocrin::ggml_ext::kMaxFewTokens;
        if (few_tokens && !vocrin::ggml_ext::token_linear_supported(x, ws[0], bs[0])) return nullptr;
        ggml_tensor* y = few_tokens ? vocrin::ggml_ext::token_linear(ctx, x, ws[0], bs[0], act)
                                    : vocrin::ggml_ext::linear(ctx, x, ws[0], bs[0], act);
        if (c.residual && vocrin::ggml_ext::add_into_linear(y, first(ctx, "in.r", N)) != y) return nullptr;
        return y;
      };
      const std::vector<float> one = vocrin_kit::compute(ours, {}, 1), three = vocrin_kit::compute(ours, {}, 3);
      ASSERT_EQ(one.size(), size_t(c.M * N));
      // Against the widened product, 16-bit activations of a block whose largest value is 1e3 are
      // off by up to 1e3 / 65534 each: outputs that cancel to a few units keep that absolute error.
      const vocrin_kit::Tolerance tol = c.spread && widen ? vocrin_kit::Tolerance{5e-2, 1e-3} : vocrin_kit::kF32Tolerance;
      EXPECT_TRUE(vocrin_kit::all_close(one, want, tol));
      ASSERT_EQ(three.size(), one.size());
      EXPECT_EQ(std::memcmp(one.data(), three.data(), one.size() * sizeof(float)), 0) << "1 and 3 threads";
    }
    vocrin::ggml_ext::release_packed_weights(m.buffer());
  }
}

// Three products of one input in one node, side by side in each output row; the middle one
// without a bias (as Whisper's key projection).
TEST(GgmlExtLinear, ThreeProductsInOneNodeMatchTheStockProducts) {
  constexpr int64_t K = 96, M = 64, N = 47;
  vocrin_kit::ModelWriter w(21);
  for (const char* n : {"in.w0", "in.w1", "in.w2"}) w.add(n, {K, M}, 0.3f);
  for (const char* n : {"in.b0", "in.b2"}) w.add(n, {M}, 0.5f);
  w.add("in.x", {K, N}, 1.0f);
  const std::string path = vocrin_kit::temp_file("linear3.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  ggml_tensor* const ws[3] = {m.tensor("in.w0"), m.tensor("in.w1"), m.tensor("in.w2")};
  ggml_tensor* const bs[3] = {m.tensor("in.b0"), nullptr, m.tensor("in.b2")};
  ggml_tensor* x = m.tensor("in.x");
  auto ours = [&](ggml_context* ctx, ggml_cgraph*) { return vocrin::ggml_ext::linear3(ctx, x, ws, bs); };
  EXPECT_TRUE(vocrin_kit::compute(ours).empty()) << "weights that are not a model's are refused";
  m.mark_as_weights();
  const std::vector<float> got = vocrin_kit::compute(ours, {}, 3);
  ASSERT_EQ(got.size(), size_t(3 * M * N));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = ggml_mul_mat(ctx, ws[i], x);
      return bs[i] != nullptr ? ggml_add(ctx, y, bs[i]) : y;
    });
    std::vector<float> part;
    for (int64_t n = 0; n < N; ++n)
      part.insert(part.end(), got.begin() + (n * 3 + i) * M, got.begin() + (n * 3 + i + 1) * M);
    EXPECT_TRUE(vocrin_kit::all_close(part, want, vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtLinear, ResidualGoesOnlyIntoAFreshLinearNodeOfItsShape) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 96);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
  ggml_tensor* r = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 96, 40);
  ggml_tensor* folded = vocrin::ggml_ext::linear(ctx, x, w, nullptr);
  EXPECT_EQ(vocrin::ggml_ext::add_into_linear(folded, r), folded);
  const struct {
    ggml_tensor *y, *r;
    const char* what;
  } refused[] = {
      {folded, r, "a node that has its residual"},
      {ggml_mul_mat(ctx, w, x), r, "the stock product"},
      {vocrin::ggml_ext::linear(ctx, x, w, nullptr), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 96, 1), "a broadcast row"},
      {vocrin::ggml_ext::linear(ctx, x, w, nullptr), ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 96, 40), "F16"},
      {vocrin::ggml_ext::linear(ctx, x, w, nullptr), ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 96)),
       "strided rows"},
  };
  for (const auto& c : refused) {
    ggml_tensor* before = c.y->src[3];
    EXPECT_EQ(vocrin::ggml_ext::add_into_linear(c.y, c.r), nullptr) << c.what;
    EXPECT_EQ(c.y->src[3], before) << c.what;
  }
  ggml_free(ctx);
}

TEST(GgmlExtLinear, RefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 96);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 96);
  EXPECT_TRUE(vocrin::ggml_ext::linear_supported(x, w, b));
  EXPECT_TRUE(vocrin::ggml_ext::linear_supported(x, w, nullptr));
  const struct {
    ggml_tensor *x, *w, *b;
    const char* what;
  } refused[] = {
      {x, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 96), b, "F16 weights"},
      {x, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 96), b, "quantized weights"},
      {x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 48), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 48),
       "output rows not a multiple of 32"},
      {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 31), w, b, "fewer than 32 tokens"},
      {x, w, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 95), "bias of the wrong length"},
      {ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 40, 2), w, b, "a batch of matrices"},
      {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 40), w, b, "inner sizes differ"},
      {ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 64)), w, b, "strided rows"},
  };
  for (const auto& r : refused) EXPECT_FALSE(vocrin::ggml_ext::linear_supported(r.x, r.w, r.b)) << r.what;
  ggml_free(ctx);
}

// A model's weights of a type the panels do not hold are refused, make no kept copy, and linear()
// given them anyway returns the stock product (it once packed them as floats).
TEST(GgmlExtLinear, ModelWeightsOfOtherTypesTakeTheStockProduct) {
  for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q3_K}) {
    SCOPED_TRACE(ggml_type_name(type));
    vocrin_kit::ModelWriter w(7);
    w.add("in.w", {256, 64}, 0.2f, type);
    w.add("in.x", {256, 40}, 1.0f);
    w.add("in.b", {64}, 0.5f);
    const std::string path = vocrin_kit::temp_file("linear_other_types.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    m.mark_as_weights();
    ggml_tensor *wt = m.tensor("in.w"), *x = m.tensor("in.x"), *b = m.tensor("in.b");
    EXPECT_FALSE(vocrin::ggml_ext::linear_supported(x, wt, b));
    EXPECT_FALSE(vocrin::ggml_ext::token_linear_supported(x, wt, b));
    const size_t copies = vocrin::ggml_ext::packed_weight_copies();
    const std::vector<float> want = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph*) { return ggml_add(ctx, ggml_mul_mat(ctx, wt, x), b); });
    const std::vector<float> got =
        vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) { return vocrin::ggml_ext::linear(ctx, x, wt, b); });
    ASSERT_EQ(want.size(), size_t(64 * 40));
    EXPECT_EQ(got, want);
    ggml_tensor* const ws[3] = {wt, wt, wt};
    ggml_tensor* const bs[3] = {b, b, b};
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    EXPECT_EQ(vocrin::ggml_ext::linear3(ctx, x, ws, bs), nullptr);
    ggml_free(ctx);
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), copies) << "no kept copy";
    vocrin::ggml_ext::release_packed_weights(m.buffer());
  }
}

}  // namespace

namespace {

// The spaced output feeding the next product, as a feed-forward layer does (rows 8 KiB apart when
// unspaced), against the stock products; with weights packed by the run and kept.
TEST(GgmlExtLinear, SpacedOutputFeedsTheNextProduct) {
  using vocrin::ggml_ext::Activation;
  constexpr int64_t K = 64, M = 2048, N = 45;
  vocrin_kit::ModelWriter w(31);
  w.add("in.w1", {K, M}, 0.2f);
  w.add("in.b1", {M}, 0.5f);
  w.add("in.w2", {M, K}, 0.05f);
  w.add("in.x", {K, N}, 1.0f);
  const std::string path = vocrin_kit::temp_file("linear_spaced.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  ggml_tensor *w1 = m.tensor("in.w1"), *b1 = m.tensor("in.b1"), *w2 = m.tensor("in.w2"), *x = m.tensor("in.x");
  const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
    return ggml_mul_mat(ctx, w2, ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w1, x), b1)));
  });
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept weights" : "weights packed by the run");
    if (kept) m.mark_as_weights();
    for (int threads : {1, 3}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* up = vocrin::ggml_ext::spaced_linear(ctx, x, w1, b1, Activation::gelu_erf);
            if (up->ne[0] != M || up->ne[1] != N || up->nb[1] != (M + 16) * sizeof(float)) return nullptr;
            if (!vocrin::ggml_ext::linear_supported(up, w2, nullptr)) return nullptr;
            return vocrin::ggml_ext::linear(ctx, up, w2, nullptr);
          },
          {}, threads);
      ASSERT_FALSE(got.empty()) << "not spaced, or refused by the next product";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
    }
  }
  vocrin::ggml_ext::release_packed_weights(m.buffer());
}

}  // namespace
