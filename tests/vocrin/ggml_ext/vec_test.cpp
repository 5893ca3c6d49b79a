// The vector exponential the attention kernel's softmax uses, against the standard library,
// from the arguments it meets most (just below zero) to those whose powers underflow.
#include <gtest/gtest.h>

#include <cmath>

// Built without the kernels' instruction set: the vectors pass through memory, as they may.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "vec.h"

namespace {

using vocrin::ggml_ext::kLanes;
using vocrin::ggml_ext::load;
using vocrin::ggml_ext::store;
using vocrin::ggml_ext::v16;

TEST(GgmlExtVec, PowerOfTwoOfNonPositiveArguments) {
  struct Range {
    float from, to;
    const char* what;
  };
  const Range ranges[] = {
      {-1.0f, 0.0f, "the polynomial's own interval and the rounding at -1/2"},
      {-30.0f, -1.0f, "scores a few units below the running maximum"},
      {-126.0f, -100.0f, "down to the smallest normal power"},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.what);
    constexpr int kSteps = 4096;
    float worst = 0.0f;
    for (int i = 0; i < kSteps; i += kLanes) {
      float x[kLanes], y[kLanes];
      for (int j = 0; j < kLanes; ++j) x[j] = r.from + (r.to - r.from) * float(i + j) / float(kSteps - 1);
      store(y, vocrin::ggml_ext::vexp2_nonpositive(load(x)));
      for (int j = 0; j < kLanes; ++j) {
        const double want = std::exp2(double(x[j]));
        worst = std::max(worst, float(std::abs(y[j] - want) / want));
      }
    }
    EXPECT_LT(worst, 5e-7f);
  }
  // Far below: zero or a vanishing subnormal, never a wrapped exponent, infinity or NaN.
  float x[kLanes], y[kLanes];
  const float far[kLanes] = {-127.0f, -130.0f, -149.0f, -150.0f, -151.0f, -200.0f, -1e4f, -3.0e38f,
                             -INFINITY, -140.5f, -126.5f, -160.0f, -1e30f, -1000.0f, -149.5f, -128.0f};
  for (int j = 0; j < kLanes; ++j) x[j] = far[j];
  store(y, vocrin::ggml_ext::vexp2_nonpositive(load(x)));
  for (int j = 0; j < kLanes; ++j) {
    SCOPED_TRACE(far[j]);
    EXPECT_GE(y[j], 0.0f);
    EXPECT_LE(y[j], 1.2e-38f);
  }
}

}  // namespace
