#pragma once
// A lock-free single-producer single-consumer ring of float samples. The writer end belongs to
// the capture callback, the reader end to the recorder worker.
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tivok {

class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : buf_(capacity + 1, 0.0f) {}

  size_t capacity() const { return buf_.size() - 1; }

  // Writer side.
  size_t free_slots() const {
    size_t w = write_.load(std::memory_order_relaxed);
    size_t r = read_.load(std::memory_order_acquire);
    return capacity() - used(w, r);
  }
  // Stores one sample at the writer's private position; publish() makes the run visible.
  void put(size_t offset, float v) { buf_[(write_.load(std::memory_order_relaxed) + offset) % buf_.size()] = v; }
  void publish(size_t count) {
    size_t w = write_.load(std::memory_order_relaxed);
    write_.store((w + count) % buf_.size(), std::memory_order_release);
  }

  // Reader side.
  size_t available() const {
    return used(write_.load(std::memory_order_acquire), read_.load(std::memory_order_relaxed));
  }
  // Copies out up to `max` samples (the two pieces where the ring wraps) and frees them.
  size_t read(std::vector<float>& out, size_t max) {
    size_t r = read_.load(std::memory_order_relaxed);
    size_t w = write_.load(std::memory_order_acquire);
    size_t n = std::min(used(w, r), max);
    size_t first = std::min(n, buf_.size() - r);
    out.insert(out.end(), buf_.begin() + r, buf_.begin() + r + first);
    out.insert(out.end(), buf_.begin(), buf_.begin() + (n - first));
    read_.store((r + n) % buf_.size(), std::memory_order_seq_cst);
    return n;
  }

 private:
  size_t used(size_t w, size_t r) const { return (w + buf_.size() - r) % buf_.size(); }
  std::vector<float> buf_;
  std::atomic<size_t> write_{0};
  std::atomic<size_t> read_{0};
};

}  // namespace tivok
