#pragma once
// The live-stream tap the recorder feeds: while a live preview runs it holds the sending end
// of the preview's sample channel, and every kept 16 kHz frame is copied into it.
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/channel.h"

namespace tivok {

class LiveStreamTap {
 public:
  using Sender = std::shared_ptr<fw::Channel<std::vector<float>>>;
  void set(Sender sender) {
    std::lock_guard lock(mu_);
    sender_ = std::move(sender);
  }
  void clear() { set(nullptr); }
  // A closed channel is ignored.
  void send(std::span<const float> frame) const {
    std::lock_guard lock(mu_);
    if (sender_) sender_->send(std::vector<float>(frame.begin(), frame.end()));
  }

 private:
  mutable std::mutex mu_;
  Sender sender_;
};

}  // namespace tivok
