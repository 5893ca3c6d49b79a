// Our convolutions (three taps with padding, and any kernel without) against the tensor library's
// im2col convolution and against torch, with odd frame counts and F16 weights; their GELU and their
// kept taps against their own plain output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml_ext/conv.h"
#include "kit/kit.h"

namespace {

// Checks two convolution kernels, one of three taps with padding 1 and one without padding, in the
// same steps: write a model file, compute the stock result, compute ours, then repeat ours with
// unmarked and with marked weights while watching a global count of packed copies. The torch
// reference runs after the loop over all the files. In a Case, C is the input channel count, M the
// output width and T the frame count. The two refusal tests use tensors without data and call only
// the support checks.
struct Case {
  int64_t C, M, T;
  int stride;
  ggml_type wtype;
  const char* what;
};

TEST(GgmlExtConv, MatchesStockOperationsAndTorch) {
  // With one frame of padding on each side the output has (T - 1) / stride + 1 frames, in integer
  // division: 301 frames at stride 2 give 151, and 64 give 32, one more than the 31 that the
  // refusal test below expects to be turned down.
  const Case cases[] = {
      {80, 384, 300, 1, GGML_TYPE_F32, "whisper's first convolution"},
      {384, 384, 301, 2, GGML_TYPE_F32, "whisper's second convolution; odd frame count"},
      {48, 64, 64, 2, GGML_TYPE_F16, "F16 weights, the fewest output frames"},
      {20, 32, 45, 1, GGML_TYPE_F16, "narrow input rows, one panel"},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.C + c.T));
    w.set_str("kit.block", "ggml_ext.conv1d_k3");
    w.set_u32("cfg.stride", uint32_t(c.stride));
    w.add("in.x", {c.C, c.T}, 1.0f);
    // Taps are innermost, then input channels, then filters, while in.x has its channels
    // innermost. The stock path therefore has to transpose x, and our kernel takes it as stored.
    w.add("in.w", {3, c.C, c.M}, 0.2f, c.wtype);
    w.add("in.b", {c.M}, 0.5f);
    paths.push_back(vocrin_kit::temp_file("conv_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    ggml_tensor *x = m.tensor("in.x"), *wt = m.tensor("in.w"), *b = m.tensor("in.b");
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // im2col in the weights' type, then one product: [M, T_out]
      ggml_tensor* cols = ggml_im2col(ctx, wt, ggml_cont(ctx, ggml_transpose(ctx, x)), c.stride, 0, 1, 0, 1, 0, false,
                                      wt->type);
      // An im2col column holds the three taps of channel 0, then those of channel 1 and so on,
      // which is the order of a filter in wt. Flattening both to 3 * C therefore lines them up,
      // and each output value is one dot product.
      ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, wt, 3 * c.C, c.M), ggml_reshape_2d(ctx, cols, 3 * c.C, cols->ne[1]));
      ggml_mul_mat_set_prec(y, GGML_PREC_F32);
      return ggml_add(ctx, y, b);
    });
    const std::vector<float> got = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
          // The support check comes before the node is built. A null result stands for a refusal,
          // which the test below expects to see as an empty vector.
          if (!vocrin::ggml_ext::conv1d_k3_supported(x, wt, b, c.stride)) return nullptr;
          return vocrin::ggml_ext::conv1d_k3(ctx, x, wt, b, c.stride);
        },
        {}, 3);
    ASSERT_FALSE(got.empty()) << "operands refused";
    // The stock convolution rounds F16 weights' activations to half precision; ours stays in F32.
    const auto stock_tol = c.wtype == GGML_TYPE_F16 ? vocrin_kit::kF16Tolerance : vocrin_kit::kF32Tolerance;
    EXPECT_TRUE(vocrin_kit::all_close(got, want, stock_tol));
    ours.push_back(got);
    // With the GELU in the product's registers and with the kept taps of a model's weights.
    for (bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "kept taps" : "taps packed by the run");
      // The unmarked pass has to come first, because nothing in the loop takes the mark off again.
      if (kept) m.mark_as_weights();
      // Only the difference from this reading is checked, so copies counted by earlier cases do
      // not matter.
      const size_t copies = vocrin::ggml_ext::packed_weight_copies();
      for (auto act : {vocrin::ggml_ext::Activation::none, vocrin::ggml_ext::Activation::gelu_erf}) {
        const std::vector<float> y = vocrin_kit::compute(
            [&](ggml_context* ctx, ggml_cgraph*) { return vocrin::ggml_ext::conv1d_k3(ctx, x, wt, b, c.stride, act); },
            {}, 2);
        // The expected GELU is worked out from our own plain output, so this check isolates the
        // activation from the product. For v = 1 it gives 0.5 * (1 + 0.6827) = 0.8413.
        std::vector<float> expect = got;
        if (act == vocrin::ggml_ext::Activation::gelu_erf)
          for (float& v : expect) v = 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f)));
        EXPECT_TRUE(vocrin_kit::all_close(y, expect, vocrin_kit::Tolerance{1e-5, 1e-5}));
      }
      // Two runs, plain and GELU, lie between the readings. Marked weights must add exactly one
      // copy for both, so the second run has to find the first one's copy, and unmarked weights
      // must add none.
      EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), copies + (kept ? 1 : 0)) << "taps packed once";
    }
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

// The convolution without padding, any kernel size and stride, against im2col and torch: the
// first three of Moonshine's front end (one input channel, 127 taps at stride 64, no bias; 7 taps
// at stride 3; 3 taps at stride 2 in F16), a frame count that leaves samples past the last patch;
// the same bits at 1 and 3 threads, its GELU, its kept taps.
TEST(GgmlExtConv, UnpaddedConvolutionOfAnyKernelMatchesStockOperationsAndTorch) {
  // The first case has 64 * 40 + 127 + 50 = 2737 samples. Its last patch starts at 2560 and ends
  // at 2687, which leaves 50 samples that no patch reads.
  const struct {
    int64_t C, M, T, taps;
    int stride;
    bool bias;
    ggml_type wtype;
    const char* what;
  } cases[] = {
      {1, 288, 64 * 40 + 127 + 50, 127, 64, false, GGML_TYPE_F32, "raw samples, 127 taps at stride 64, no bias"},
      {96, 64, 200, 7, 3, true, GGML_TYPE_F32, "7 taps at stride 3"},
      {64, 96, 81, 3, 2, true, GGML_TYPE_F16, "3 taps at stride 2, F16 weights"},
      {20, 32, 40, 5, 1, true, GGML_TYPE_F32, "5 taps at stride 1, one panel"},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.C * 5 + c.T));
    w.set_str("kit.block", "ggml_ext.conv1d_unpadded");
    w.set_u32("cfg.stride", uint32_t(c.stride));
    w.add("in.x", {c.C, c.T}, 1.0f);
    w.add("in.w", {c.taps, c.C, c.M}, 0.2f, c.wtype);
    if (c.bias) w.add("in.b", {c.M}, 0.5f);
    paths.push_back(vocrin_kit::temp_file("conv_unpadded_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    // A case without bias writes no in.b, so the tensor is not asked for and b stays null through
    // the support check, the kernel and the stock graph.
    ggml_tensor *x = m.tensor("in.x"), *wt = m.tensor("in.w"), *b = c.bias ? m.tensor("in.b") : nullptr;
    // Length of one flattened filter and of one im2col column: 7 taps over 96 channels make 672.
    const int64_t K = c.taps * c.C;
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* cols = ggml_im2col(ctx, wt, ggml_cont(ctx, ggml_transpose(ctx, x)), c.stride, 0, 0, 0, 1, 0, false,
                                      wt->type);
      ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, wt, K, c.M), ggml_reshape_2d(ctx, cols, K, cols->ne[1]));
      ggml_mul_mat_set_prec(y, GGML_PREC_F32);
      return b != nullptr ? ggml_add(ctx, y, b) : y;
    });
    // The returned lambda captures act by value, because act is a parameter of the outer lambda
    // and is gone by the time compute runs the inner one. The tensors and the case are captured by
    // reference and live for the whole iteration.
    auto conv = [&](vocrin::ggml_ext::Activation act) {
      return [&, act](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        if (!vocrin::ggml_ext::conv1d_unpadded_supported(x, wt, b, c.stride)) return nullptr;
        return vocrin::ggml_ext::conv1d_unpadded(ctx, x, wt, b, c.stride, act);
      };
    };
    const std::vector<float> got = vocrin_kit::compute(conv(vocrin::ggml_ext::Activation::none), {}, 3);
    ASSERT_FALSE(got.empty()) << "operands refused";
    // For the first case this is 2610 / 64 + 1 = 41 frames of 288 values; the division drops the
    // samples past the last patch.
    ASSERT_EQ(got.size(), size_t(c.M * ((c.T - c.taps) / c.stride + 1)));
    const auto stock_tol = c.wtype == GGML_TYPE_F16 ? vocrin_kit::kF16Tolerance : vocrin_kit::kF32Tolerance;
    EXPECT_TRUE(vocrin_kit::all_close(got, want, stock_tol));
    ours.push_back(got);
    for (bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "kept taps" : "taps packed by the run");
      if (kept) m.mark_as_weights();
      const size_t copies = vocrin::ggml_ext::packed_weight_copies();
      // got was computed at 3 threads before the weights were marked. In the kept pass this
      // comparison therefore also requires kept taps to give the same bits as taps packed by the
      // run.
      const std::vector<float> one = vocrin_kit::compute(conv(vocrin::ggml_ext::Activation::none), {}, 1);
      ASSERT_EQ(one.size(), got.size());
      EXPECT_EQ(std::memcmp(one.data(), got.data(), got.size() * sizeof(float)), 0) << "the same bits at 1 thread";
      const std::vector<float> y = vocrin_kit::compute(conv(vocrin::ggml_ext::Activation::gelu_erf), {}, 2);
      std::vector<float> expect = got;
      for (float& v : expect) v = 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f)));
      EXPECT_TRUE(vocrin_kit::all_close(y, expect, vocrin_kit::Tolerance{1e-5, 1e-5}));
      EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), copies + (kept ? 1 : 0)) << "taps packed once";
    }
    // The kept copies go while m, whose buffer identifies them, still exists; m is destroyed at
    // the end of this iteration.
    vocrin::ggml_ext::release_packed_weights(m.buffer());
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtConv, UnpaddedConvolutionRefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 100);
  ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 7, 16, 64);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
  EXPECT_TRUE(vocrin::ggml_ext::conv1d_unpadded_supported(x, w, b, 2));
  EXPECT_TRUE(vocrin::ggml_ext::conv1d_unpadded_supported(x, w, nullptr, 2)) << "no bias";
  // x has 100 frames and w 7 taps, so stride 2 gives 47 output frames and is accepted, while
  // stride 4 gives 93 / 4 + 1 = 24. The row of width 48 brings a bias of 48, so that the bias
  // length is not what fails. Q8_0 stores values in blocks of 32, which is why that row has 32
  // taps.
  const struct {
    ggml_tensor *x, *w, *b;
    int stride;
    const char* what;
  } refused[] = {
      {x, w, b, 4, "24 output frames"},
      {x, w, b, 0, "stride 0"},
      {x, w, b, 256, "stride 256"},
      {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 6), w, b, 1, "fewer frames than taps"},
      {x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 7, 16, 48), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 48), 1,
       "output width not a multiple of 32"},
      {x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 7, 8, 64), b, 1, "channels differ"},
      {x, w, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32), 1, "bias of the wrong length"},
      {x, ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 32, 16, 64), b, 1, "quantized weights"},
      {ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 100, 16)), w, b, 1, "transposed input"},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(vocrin::ggml_ext::conv1d_unpadded_supported(r.x, r.w, r.b, r.stride)) << r.what;
  ggml_free(ctx);
}

TEST(GgmlExtConv, RefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 80);
  ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 16, 64);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
  // 80 frames at stride 2 give 40 output frames. A null bias is among the refusals below, although
  // the unpadded form accepts one.
  EXPECT_TRUE(vocrin::ggml_ext::conv1d_k3_supported(x, w, b, 2));
  const struct {
    ggml_tensor *x, *w, *b;
    int stride;
    const char* what;
  } refused[] = {
      {x, w, b, 3, "stride 3"},
      {x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 16, 64), b, 1, "five taps"},
      {x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 16, 48), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 48), 1,
       "output width not a multiple of 32"},
      {x, ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 3, 32, 64), b, 1, "quantized weights"},
      {x, w, nullptr, 1, "no bias"},
      {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 62), w, b, 2, "31 output frames"},
      {ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 16)), w, b, 1, "transposed input"},
  };
  for (const auto& r : refused) EXPECT_FALSE(vocrin::ggml_ext::conv1d_k3_supported(r.x, r.w, r.b, r.stride)) << r.what;
  ggml_free(ctx);
}

}  // namespace
