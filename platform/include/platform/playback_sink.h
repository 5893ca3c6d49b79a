#pragma once
// A queue of interleaved float samples for an output stream: the stream's fill callback takes
// them, scaled by the volume, and silence once the queue is empty.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace platform::audio {

class PlaybackSink {
 public:
  void set_volume(float volume);
  float volume() const;
  void append(const std::vector<float>& interleaved);
  // The output stream's fill callback.
  void fill(float* out, size_t samples);
  // Blocks until every appended sample has been handed to the device.
  void wait_until_played();

 private:
  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::deque<float> queue_;
  float volume_ = 1.0f;
};

}  // namespace platform::audio
