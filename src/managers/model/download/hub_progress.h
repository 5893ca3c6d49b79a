#pragma once
// Progress of one hub attempt: the receiver that turns the hub client's calls into progress events,
// and the watchdog that ends an attempt without progress.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/download_events.h"
#include "managers/model/download/hub_client.h"

namespace tivok {

struct HubProgressState {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  Clock::time_point last_emit = Clock::now();
  Clock::time_point last_progress = Clock::now();
};

class HubProgress : public HubProgressReceiver {
 public:
  HubProgress(DownloadEventSink sink, std::string model_id, std::shared_ptr<HubProgressState> state,
              std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : sink_(std::move(sink)), model_id_(std::move(model_id)), state_(std::move(state)), interval_(interval) {}

  void start(uint64_t size) override;
  void update(uint64_t bytes) override;
  void finish() override;

 private:
  void send(uint64_t downloaded, uint64_t total);
  DownloadEventSink sink_;
  std::string model_id_;
  std::shared_ptr<HubProgressState> state_;
  std::chrono::milliseconds interval_;
};

// Looks every `interval`; cancels `attempt` once more than `stall_limit` passed since the last
// progress. Ends when `attempt` is cancelled or `stop` fires.
void stall_watchdog(const std::shared_ptr<HubProgressState>& state, const CancellationToken& attempt,
                    const CancellationToken& stop, std::chrono::milliseconds interval,
                    std::chrono::milliseconds stall_limit);

}  // namespace tivok
