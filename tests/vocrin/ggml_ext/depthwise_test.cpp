// Our 2-D depthwise convolution against the tensor library's im2col form and its direct depthwise
// kernel: the subsampling's 3x3 stride-2 step, odd sizes that leave a column and a row past the
// last window, no padding, unequal kernel sides and strides, F16 taps, two images, no bias; the
// same bits at 1 and 3 threads. The channel-inner form against the same on the transposed input,
// and with one input channel under every filter (the subsampling's first step) with its ReLU.
#include <gtest/gtest.h>

#include "ggml_ext/depthwise.h"
#include "kit/kit.h"

namespace {

// Compares a 2-D depthwise convolution with stock graphs in two memory layouts: whole channel
// planes, and rows with the channels innermost. Each case writes a file, computes the stock
// result, then runs ours at 1 and 3 threads and requires both to agree exactly. No torch reference
// is involved, so a file is needed only within its own iteration. In a Case, s0 and p0 act along W
// with KW, s1 and p1 along H with KH, and N counts images. The last test asks only the support
// checks.
struct Case {
  int64_t W, H, C, N, KW, KH;
  int s0, s1, p0, p1;
  bool bias;
  ggml_type wtype;
  const char* what;
};

TEST(GgmlExtDepthwise2d, MatchesStockIm2colAndDirectForms) {
  // Output sides follow (size + 2 * padding - kernel) / stride + 1 in integer division. The first
  // case gives 32 columns and 251 rows; the case of unequal sides gives (12 + 4 - 5) / 1 + 1 = 12
  // columns and (11 - 2) / 3 + 1 = 4 rows.
  const Case cases[] = {
      {64, 501, 16, 1, 3, 3, 2, 2, 1, 1, true, GGML_TYPE_F32, "subsampling step, odd rows"},
      {33, 20, 5, 2, 3, 3, 2, 2, 1, 1, true, GGML_TYPE_F32, "odd columns, two images"},
      {17, 9, 3, 1, 3, 3, 2, 2, 0, 0, false, GGML_TYPE_F32, "no padding, no bias"},
      {12, 11, 4, 1, 5, 2, 1, 3, 2, 0, true, GGML_TYPE_F32, "unequal kernel sides and strides"},
      {3, 3, 2, 1, 3, 3, 2, 2, 1, 1, true, GGML_TYPE_F32, "input no wider than the kernel"},
      {40, 30, 8, 1, 3, 3, 2, 2, 1, 1, true, GGML_TYPE_F16, "F16 taps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.W * 7 + c.H));
    w.add("in.x", {c.W, c.H, c.C, c.N}, 1.0f);
    w.add("in.w", {c.KW, c.KH, 1, c.C}, 0.5f, c.wtype);
    w.add("in.b", {c.C}, 0.5f);
    // Every case reuses this name, since nothing reads the file after its iteration.
    const std::string path = vocrin_kit::temp_file("depthwise2d.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    ggml_tensor *x = m.tensor("in.x"), *wt = m.tensor("in.w"), *b = c.bias ? m.tensor("in.b") : nullptr;
    // The bias is reshaped to [1, 1, C, 1] so that the addition repeats one value over a whole
    // channel plane and over all images.
    const auto with_bias = [&](ggml_context* ctx, ggml_tensor* y) {
      return b != nullptr ? ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, c.C, 1)) : y;
    };
    // im2col in F32 and one product per channel.
    const std::vector<float> im2col = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // F16 taps are widened first, so both stock forms compute in F32 and one tight tolerance
      // serves every case.
      ggml_tensor* k = ggml_cast(ctx, wt, GGML_TYPE_F32);
      // Channels and images are folded into one batch axis, so im2col treats each plane as a
      // separate one-channel image and never mixes channels in a column.
      ggml_tensor* cols = ggml_im2col(ctx, ggml_reshape_4d(ctx, k, c.KW, c.KH, 1, c.C),
                                      ggml_reshape_4d(ctx, x, c.W, c.H, 1, c.C * c.N), c.s0, c.s1, c.p0, c.p1, 1, 1,
                                      true, GGML_TYPE_F32);
      const int64_t Wo = cols->ne[1], Ho = cols->ne[2];
      // The batch axis is split again into C and N. The product then pairs channel c of the taps
      // with plane c and repeats the taps over the images, with one output value for each window.
      ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, k, c.KW * c.KH, 1, c.C, 1),
                                    ggml_reshape_4d(ctx, cols, c.KW * c.KH, Wo * Ho, c.C, c.N));
      return with_bias(ctx, ggml_reshape_4d(ctx, y, Wo, Ho, c.C, c.N));
    });
    const std::vector<float> direct = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* k = ggml_reshape_4d(ctx, ggml_cast(ctx, wt, GGML_TYPE_F32), c.KW, c.KH, 1, c.C);
      return with_bias(ctx, ggml_conv_2d_dw_direct(ctx, k, x, c.s0, c.s1, c.p0, c.p1, 1, 1));
    });
    // An empty stock result would leave nothing to compare against, so the case stops here.
    ASSERT_FALSE(im2col.empty());
    ASSERT_EQ(im2col.size(), direct.size());
    std::vector<std::vector<float>> ours;
    for (int threads : {1, 3}) {
      // The graph is built anew for each thread count, and both results are kept for the exact
      // comparison after the loop.
      ours.push_back(vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            if (!vocrin::ggml_ext::depthwise_conv2d_supported(x, wt, b, c.s0, c.s1, c.p0, c.p1)) return nullptr;
            return vocrin::ggml_ext::depthwise_conv2d(ctx, x, wt, b, c.s0, c.s1, c.p0, c.p1);
          },
          {}, threads));
      ASSERT_FALSE(ours.back().empty()) << "operands refused";
      EXPECT_TRUE(vocrin_kit::all_close(ours.back(), im2col, vocrin_kit::Tolerance{1e-5, 1e-5}));
      EXPECT_TRUE(vocrin_kit::all_close(ours.back(), direct, vocrin_kit::Tolerance{1e-5, 1e-5}));
    }
    EXPECT_EQ(ours[0], ours[1]) << "the same bits at any thread count";
  }
}

// [C, W, H, N] -> [W, H, C, N] and back.
ggml_tensor* channels_outer(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3)); }
// ggml_permute takes the destination of each source axis: W moves to axis 1, H to 2 and C to 0.
// The copy makes the memory order follow the new shape, so the floats can be compared one by one
// with the kernel's rows.
ggml_tensor* channels_inner(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3)); }

TEST(GgmlExtDepthwise2d, ChannelInnerRowsMatchTheStockForms) {
  // Cin is the channel count of the input and C the number of filters. They are either equal, or
  // Cin is 1 and every filter reads the same channel.
  const struct {
    int64_t Cin, W, H, C, N, KW, KH;
    int s0, s1, p0, p1;
    bool bias, relu;
    ggml_type wtype;
    const char* what;
  } cases[] = {
      {1, 128, 101, 256, 1, 3, 3, 2, 2, 1, 1, true, true, GGML_TYPE_F32, "one input channel, 256 filters, ReLU"},
      {1, 9, 8, 24, 2, 3, 3, 2, 2, 1, 1, true, false, GGML_TYPE_F32, "one input channel, 24 filters, two images"},
      {83, 33, 21, 83, 1, 3, 3, 2, 2, 1, 1, true, false, GGML_TYPE_F32, "83 channels: vector and scalar tails"},
      {64, 12, 11, 64, 2, 5, 2, 1, 3, 2, 0, false, true, GGML_TYPE_F32, "unequal sides and strides, no bias"},
      {256, 16, 15, 256, 1, 3, 3, 2, 2, 1, 1, true, false, GGML_TYPE_F16, "F16 taps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.C * 3 + c.W));
    w.add("in.x", {c.Cin, c.W, c.H, c.N}, 1.0f);
    w.add("in.w", {c.KW, c.KH, 1, c.C}, 0.5f, c.wtype);
    w.add("in.b", {c.C}, 0.5f);
    const std::string path = vocrin_kit::temp_file("depthwise2d_rows.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    ggml_tensor *x = m.tensor("in.x"), *wt = m.tensor("in.w"), *b = c.bias ? m.tensor("in.b") : nullptr;
    // The stock forms over channel-outer planes: the direct depthwise kernel, or for one input
    // channel im2col in F32 and one product; back to channel-inner rows.
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* k = ggml_cast(ctx, wt, GGML_TYPE_F32);
      ggml_tensor* planes = channels_outer(ctx, x);  // [W, H, Cin, N]
      ggml_tensor* y;
      // The stock depthwise kernel needs as many input channels as filters, so a single channel
      // under many filters is computed as an ordinary convolution.
      if (c.Cin == 1) {
        ggml_tensor* cols = ggml_im2col(ctx, k, planes, c.s0, c.s1, c.p0, c.p1, 1, 1, true, GGML_TYPE_F32);
        const int64_t K = cols->ne[0], Wo = cols->ne[1], Ho = cols->ne[2];
        // The patches are the first operand, so they come out innermost: [Wo * Ho * N, C]. The
        // case of 24 filters has 5 x 4 windows in each of two images, which gives [40, 24].
        y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, K, Wo * Ho * c.N), ggml_reshape_2d(ctx, k, K, c.C));
        // Images lie inside filters after the product, so the last two axes are swapped: [5, 4, 2,
        // 24] becomes [5, 4, 24, 2]. Without the swap the bias would not line up with the filters.
        y = ggml_permute(ctx, ggml_reshape_4d(ctx, y, Wo, Ho, c.N, c.C), 0, 1, 3, 2);
      } else {
        y = ggml_conv_2d_dw_direct(ctx, k, planes, c.s0, c.s1, c.p0, c.p1, 1, 1);
      }
      if (b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, c.C, 1));
      // The ReLU follows the bias, the order that the kernel has to reproduce when it is given
      // c.relu.
      if (c.relu) y = ggml_relu(ctx, y);
      return channels_inner(ctx, y);
    });
    ASSERT_FALSE(want.empty());
    std::vector<std::vector<float>> ours;
    for (int threads : {1, 3}) {
      ours.push_back(vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            // The support check takes no ReLU flag; only the kernel call does.
            if (!vocrin::ggml_ext::depthwise_conv2d_rows_supported(x, wt, b, c.s0, c.s1, c.p0, c.p1)) return nullptr;
            return vocrin::ggml_ext::depthwise_conv2d_rows(ctx, x, wt, b, c.s0, c.s1, c.p0, c.p1, c.relu);
          },
          {}, threads));
      ASSERT_FALSE(ours.back().empty()) << "operands refused";
      EXPECT_TRUE(vocrin_kit::all_close(ours.back(), want, vocrin_kit::Tolerance{1e-5, 1e-5}));
    }
    EXPECT_EQ(ours[0], ours[1]) << "the same bits at any thread count";
  }
}

TEST(GgmlExtDepthwise2d, RefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 50, 8, 1);
  ggml_tensor* w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 8);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
  EXPECT_TRUE(vocrin::ggml_ext::depthwise_conv2d_supported(x, w, b, 2, 2, 1, 1));
  EXPECT_TRUE(vocrin::ggml_ext::depthwise_conv2d_supported(x, w, nullptr, 2, 2, 1, 1));
  // These rows vary the accepted 64 x 50 input with 8 channels. The permuted x keeps its data but
  // has its rows strided. In the last row a single column without padding is narrower than the 3
  // taps, so no window fits.
  const struct {
    ggml_tensor *x, *w, *b;
    int s0, s1, p0, p1;
    const char* what;
  } refused[] = {
      {ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 50, 8, 1), w, b, 2, 2, 1, 1, "F16 input"},
      {ggml_permute(ctx, x, 1, 0, 2, 3), w, b, 2, 2, 1, 1, "transposed input"},
      {x, ggml_new_tensor_4d(ctx, GGML_TYPE_Q8_0, 32, 1, 1, 8), b, 2, 2, 1, 1, "quantized taps"},
      {x, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 4), b, 2, 2, 1, 1, "taps for fewer channels"},
      {x, w, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), 2, 2, 1, 1, "bias for fewer channels"},
      {x, w, b, 16, 2, 1, 1, "stride 16"},
      {x, w, b, 2, 0, 1, 1, "stride 0"},
      {x, w, b, 2, 2, 256, 1, "padding 256"},
      {x, w, b, 2, 2, -1, 1, "negative padding"},
      {ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 50, 8, 1), w, b, 2, 2, 0, 0, "no output column"},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(vocrin::ggml_ext::depthwise_conv2d_supported(r.x, r.w, r.b, r.s0, r.s1, r.p0, r.p1)) << r.what;
  // Channel-inner rows: C or one input channel.
  ggml_tensor* rows = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 64, 50, 1);
  EXPECT_TRUE(vocrin::ggml_ext::depthwise_conv2d_rows_supported(rows, w, b, 2, 2, 1, 1));
  // The same taps and bias are accepted over a single input channel, which then feeds all 8
  // filters.
  EXPECT_TRUE(vocrin::ggml_ext::depthwise_conv2d_rows_supported(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 64, 50, 1), w,
                                                                b, 2, 2, 1, 1));
  EXPECT_FALSE(vocrin::ggml_ext::depthwise_conv2d_rows_supported(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 64, 50, 1),
                                                                 w, b, 2, 2, 1, 1))
      << "4 input channels under 8 filters";
  // These taps hold 3 * 3 * 2 * 4 = 72 values, as many as the accepted 3 * 3 * 1 * 8, so the
  // refusal has to come from the shape and not from the element count. The bias is left out
  // because its 8 values would not match 4 filters.
  EXPECT_FALSE(vocrin::ggml_ext::depthwise_conv2d_rows_supported(rows, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 2, 4),
                                                                 nullptr, 2, 2, 1, 1))
      << "taps of two input channels";
  EXPECT_FALSE(vocrin::ggml_ext::depthwise_conv2d_rows_supported(ggml_permute(ctx, rows, 1, 0, 2, 3), w, b, 2, 2, 1, 1))
      << "transposed input";
  EXPECT_FALSE(vocrin::ggml_ext::depthwise_conv2d_rows_supported(rows, w, b, 2, 16, 1, 1)) << "stride 16";
  ggml_free(ctx);
}

}  // namespace
