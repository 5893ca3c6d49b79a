/*
 * Passes recorder blocks to one channel in a mutex-guarded slot. The flag is read first without
 * the lock; the slot is checked again under it, because clear_live_sink may empty it in between.
 */
#include "tivok/memo_live_sink.h"

#include <mutex>

namespace tivok::memo {
namespace {
std::mutex g_mu;
std::shared_ptr<SampleChannel> g_sender;
}  // namespace

std::atomic<bool>& LIVE_SINK_ACTIVE() {
  static std::atomic<bool> active{false};
  return active;
}

void install_live_sink(std::shared_ptr<SampleChannel> sender) {
  {
    std::lock_guard lock(g_mu);
    if (g_sender) g_sender->close();
    g_sender = std::move(sender);
  }
  LIVE_SINK_ACTIVE().store(true, std::memory_order_release);
}

void clear_live_sink() {
  LIVE_SINK_ACTIVE().store(false, std::memory_order_release);
  std::lock_guard lock(g_mu);
  if (g_sender) g_sender->close();
  g_sender.reset();
}

void live_sink(std::span<const float> samples) {
  if (!LIVE_SINK_ACTIVE().load()) return;
  std::lock_guard lock(g_mu);
  if (g_sender) g_sender->send(std::vector<float>(samples.begin(), samples.end()));
}

}  // namespace tivok::memo
