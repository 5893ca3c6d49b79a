/*
 * next() picks a step's count and record() files its time and advances step_, so the two must
 * alternate to see the same phase.
 */
#include "core/graph/step_threads.h"

#include <algorithm>

namespace vocrin::graph {
namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int StepThreads::next(int n) {
  if (n != n_) {  // a new count starts its trials afresh
    n_ = n;
    step_ = 0;
    chosen_ = n;
    times_[0].clear();
    times_[1].clear();
  }
  if (n <= 1) return running_ = n;
  const int phase = step_ % kRetry;
  // Phases 0-1 run with n, 2-3 with one thread, 4-5 with n again, up to phase 11.
  if (phase < kTrialSteps) return running_ = (phase / 2) % 2 == 0 ? n : 1;
  // Clearing both lists makes later steps of the round skip this and keep chosen_.
  if (!times_[0].empty() && !times_[1].empty()) {
    chosen_ = median(times_[1]) < median(times_[0]) ? 1 : n;
    times_[0].clear();
    times_[1].clear();
  }
  return running_ = chosen_;
}

void StepThreads::record(double ms) {
  const int phase = step_ % kRetry;
  if (n_ > 1 && phase < kTrialSteps && phase % 2 == 1) times_[running_ == n_ ? 0 : 1].push_back(ms);
  ++step_;
}

}  // namespace vocrin::graph
