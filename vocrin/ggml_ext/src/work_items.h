#pragma once
// The work items of one custom operation, handed to its threads one at a time: a thread that was
// descheduled or shares its core leaves the rest of its share to the others. The two counters are
// spare parameter words of the operation's node (zero when the node is made, past the words the
// tensor library keeps there for custom operations); the last thread to run out sets them back to
// zero for the next run of the graph, which starts after the library's barrier.
#include <atomic>
#include <cstdint>

#include <ggml.h>

namespace vocrin::ggml_ext {

class WorkItems {
 public:
  WorkItems(ggml_tensor* dst, int nth, int64_t count)
      : next_(dst->op_params[kNextWord]), done_(dst->op_params[kDoneWord]), nth_(nth), count_(count) {}

  // The next item; false once all are taken (then this thread asks no more). `last`, when given,
  // tells the thread that runs out last: every other thread has finished its items by then.
  bool next(int64_t& item, bool* last = nullptr) {
    item = next_.fetch_add(1, std::memory_order_relaxed);
    if (item < count_) return true;
    const bool is_last = done_.fetch_add(1, std::memory_order_acq_rel) == nth_ - 1;
    if (is_last) {
      next_.store(0, std::memory_order_relaxed);
      done_.store(0, std::memory_order_relaxed);
    }
    if (last != nullptr) *last = is_last;
    return false;
  }

 private:
  static constexpr int kNextWord = 12, kDoneWord = 13;  // bytes 48..55; the library's own take 24
  static_assert(GGML_MAX_OP_PARAMS >= 4 * (kDoneWord + 1));
  std::atomic_ref<int32_t> next_, done_;
  int nth_;
  int64_t count_;
};

}  // namespace vocrin::ggml_ext
