#pragma once
// The thread count of a decoder step. A step reads every weight once for one token: memory-bound,
// it gains little from threads, and on a loaded machine each barrier of its graph waits for a
// descheduled worker. So the step is timed: the first steps (and a few again every kRetry steps,
// as the load changes) run in turn with the session's count and with one thread, and the others
// take the count whose median time was lower. Each trial is two steps in a row at its count and
// only the second is timed: the first after a change of count pays for it (workers that slept
// through one-thread steps, first-time buffers), which no step of a chosen count pays.
#include <vector>

namespace vocrin::graph {

class StepThreads {
 public:
  static constexpr int kTrials = 3;   // timed steps per count
  static constexpr int kRetry = 256;  // steps from one trial to the next
  static constexpr int kTrialSteps = 4 * kTrials;  // steps of one round of trials

  // The count the next step runs with, for the session's count `n`.
  int next(int n);
  // The time of the step that ran with next()'s count.
  void record(double ms);

 private:
  int n_ = 0, step_ = 0, chosen_ = 0, running_ = 0;
  std::vector<double> times_[2];  // the session's count, one thread
};

}  // namespace vocrin::graph
