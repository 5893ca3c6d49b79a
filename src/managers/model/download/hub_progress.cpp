/*
 * Turns byte counts from parallel streams into progress events, spaced by an interval, and cancels
 * an attempt that has gone quiet. Counts and times sit in one shared state behind a mutex: start
 * and update write the time of the last progress, and the watchdog reads it from its own loop.
 */
#include "managers/model/download/hub_progress.h"

#include <algorithm>
#include <limits>

namespace tivok {

void HubProgress::send(uint64_t downloaded, uint64_t total) {
  if (sink_) sink_(make_progress(model_id_, downloaded, total));
}

void HubProgress::start(uint64_t size) {
  {
    std::lock_guard lock(state_->mu);
    state_->total = size;
    state_->downloaded = 0;
    state_->last_emit = state_->last_progress = HubProgressState::Clock::now();
  }
  send(0, size);
}

void HubProgress::update(uint64_t bytes) {
  uint64_t downloaded, total;
  bool emit;
  {
    std::lock_guard lock(state_->mu);
    // Caps the sum at the largest uint64_t, so an overflowing count cannot wrap to a small one.
    const uint64_t room = std::numeric_limits<uint64_t>::max() - state_->downloaded;
    state_->downloaded += std::min(bytes, room);
    auto now = HubProgressState::Clock::now();
    state_->last_progress = now;
    // Reaching the total skips the interval: with 1000 of 1000 bytes in, the event goes out even 5
    // ms after the last.
    emit = now - state_->last_emit >= interval_ || (state_->total > 0 && state_->downloaded >= state_->total);
    if (emit) state_->last_emit = now;
    downloaded = state_->downloaded;
    total = state_->total;
  }
  if (emit) send(downloaded, total);
}

void HubProgress::finish() {
  uint64_t all;
  {
    std::lock_guard lock(state_->mu);
    all = std::max(state_->total, state_->downloaded);
  }
  send(all, all);
}

void stall_watchdog(const std::shared_ptr<HubProgressState>& state, const CancellationToken& attempt,
                    const CancellationToken& stop, std::chrono::milliseconds interval,
                    std::chrono::milliseconds stall_limit) {
  while (true) {
    if (stop.wait_for(interval)) return;
    if (attempt.is_cancelled()) return;
    HubProgressState::Clock::duration idle;
    {
      std::lock_guard lock(state->mu);
      idle = HubProgressState::Clock::now() - state->last_progress;
    }
    if (idle > stall_limit) {
      attempt.cancel();
      return;
    }
  }
}

}  // namespace tivok
