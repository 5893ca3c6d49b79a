#include "platform/playback_sink.h"

#include <algorithm>

namespace platform::audio {

void PlaybackSink::set_volume(float volume) {
  std::lock_guard lock(mu_);
  volume_ = volume;
}

float PlaybackSink::volume() const {
  std::lock_guard lock(mu_);
  return volume_;
}

void PlaybackSink::append(const std::vector<float>& interleaved) {
  std::lock_guard lock(mu_);
  queue_.insert(queue_.end(), interleaved.begin(), interleaved.end());
}

void PlaybackSink::fill(float* out, size_t samples) {
  std::lock_guard lock(mu_);
  const size_t n = std::min(samples, queue_.size());
  for (size_t i = 0; i < n; ++i) out[i] = queue_[i] * volume_;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  std::fill(out + n, out + samples, 0.0f);
  if (queue_.empty()) drained_.notify_all();
}

void PlaybackSink::wait_until_played() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return queue_.empty(); });
}

}  // namespace platform::audio
