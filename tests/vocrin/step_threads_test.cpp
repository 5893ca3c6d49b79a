// The decoder step's thread count: timed trials of the session's count and of one thread, the
// faster kept until the next trials, and fresh trials when the session's count changes. Each
// trial is a pair of steps at one count, the second timed.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/graph/step_threads.h"

namespace {

using vocrin::graph::StepThreads;
constexpr int kTrialSteps = StepThreads::kTrialSteps;

// The count of trial step i at session count n: pairs of n, then pairs of one thread.
int trial_count(int i, int n) { return (i / 2) % 2 == 0 ? n : 1; }

// The counts of `steps` steps at session count n, each timed by `ms` of the count it ran with.
std::vector<int> counts(StepThreads& st, int n, int steps, const std::function<double(int)>& ms) {
  std::vector<int> out;
  for (int i = 0; i < steps; ++i) {
    out.push_back(st.next(n));
    st.record(ms(out.back()));
  }
  return out;
}

TEST(StepThreads, TriesBothCountsThenKeepsTheFasterUntilTheNextTrials) {
  const struct {
    int n;
    double at_n, at_one;
    int want;
    const char* what;
  } cases[] = {
      {4, 2.0, 1.0, 1, "one thread faster: a memory-bound step on a loaded machine"},
      {4, 1.0, 2.0, 4, "the session's count faster"},
      {2, 1.0, 1.0, 2, "a tie keeps the session's count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepThreads st;
    auto ms = [&](int t) { return t == c.n ? c.at_n : c.at_one; };
    const std::vector<int> got = counts(st, c.n, StepThreads::kRetry, ms);
    for (int i = 0; i < kTrialSteps; ++i) EXPECT_EQ(got[size_t(i)], trial_count(i, c.n)) << "trial step " << i;
    for (int i = kTrialSteps; i < StepThreads::kRetry; ++i) ASSERT_EQ(got[size_t(i)], c.want) << "step " << i;
    // The load changes: the next trials swap the choice.
    auto swapped = [&](int t) { return t == c.n ? c.at_one : c.at_n; };
    const std::vector<int> again = counts(st, c.n, kTrialSteps + 3, swapped);
    for (int i = 0; i < kTrialSteps; ++i) EXPECT_EQ(again[size_t(i)], trial_count(i, c.n)) << "second trials";
    const int other = c.at_n == c.at_one ? c.n : (c.want == 1 ? c.n : 1);
    for (int i = kTrialSteps; i < kTrialSteps + 3; ++i) EXPECT_EQ(again[size_t(i)], other) << "after the second trials";
  }
}

TEST(StepThreads, OneThreadTriesNothingAndANewCountStartsAfresh) {
  StepThreads st;
  for (int c : counts(st, 1, 20, [](int) { return 1.0; })) EXPECT_EQ(c, 1);
  // One thread fast at count 3, then the session asks for 2: its trials start at once.
  counts(st, 3, kTrialSteps + 1, [](int t) { return t == 1 ? 1.0 : 5.0; });
  const std::vector<int> got = counts(st, 2, kTrialSteps + 1, [](int t) { return t == 1 ? 5.0 : 1.0; });
  for (int i = 0; i < kTrialSteps; ++i) EXPECT_EQ(got[size_t(i)], trial_count(i, 2));
  EXPECT_EQ(got.back(), 2);
}

// The first step after a change of count is slow (its workers slept through one-thread steps),
// and so is a session's first step: neither may decide. The session's count, faster once it
// runs step after step, is kept.
TEST(StepThreads, TheStepAfterAChangeOfCountIsNotTimed) {
  StepThreads st;
  int last = 0, step = 0;
  auto ms = [&](int t) {
    const bool changed = t != last;
    last = t;
    const double at = step++ == 0 ? 60.0 : t == 4 ? 2.0 : 5.0;
    return changed && t == 4 ? at + 20.0 : at;
  };
  const std::vector<int> got = counts(st, 4, kTrialSteps + 5, ms);
  for (int i = kTrialSteps; i < kTrialSteps + 5; ++i) EXPECT_EQ(got[size_t(i)], 4) << "step " << i;
}

}  // namespace
