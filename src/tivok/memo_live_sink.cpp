#include "tivok/memo_live_sink.h"

#include <mutex>

namespace tivok::memo {
namespace {
std::mutex g_mu;
std::shared_ptr<fw::Channel<std::vector<float>>> g_transcriber;
}  // namespace

void set_live_transcriber(std::shared_ptr<fw::Channel<std::vector<float>>> channel) {
  std::lock_guard lock(g_mu);
  g_transcriber = std::move(channel);
}

void live_sink(const LiveStreamTap& tap, std::span<const float> frame) {
  tap.send(frame);
  std::lock_guard lock(g_mu);
  if (g_transcriber) g_transcriber->send(std::vector<float>(frame.begin(), frame.end()));
}

}  // namespace tivok::memo
