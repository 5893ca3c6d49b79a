#pragma once
// The live-stream tap the recorder feeds: every kept 16 kHz frame goes to the sink set on it
// (the dictation's live preview, which decides whether a stream is listening).
#include <functional>
#include <mutex>
#include <span>

namespace tivok {

class LiveStreamTap {
 public:
  using Sink = std::function<void(std::span<const float>)>;
  void set(Sink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }
  void clear() { set(nullptr); }
  void send(std::span<const float> frame) const {
    std::lock_guard lock(mu_);
    if (sink_) sink_(frame);
  }

 private:
  mutable std::mutex mu_;
  Sink sink_;
};

}  // namespace tivok
