#pragma once
// The voice-activity detector interface: frame by frame, which 16 kHz audio is speech.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/result.h"

namespace tivok {

struct TailState {
  size_t withheld_frames = 0;
  size_t withheld_voiced = 0;
  size_t onset_counter = 0;
  size_t hangover_counter = 0;
  bool in_speech = false;
};

class VoiceActivityDetector {
 public:
  using Run = std::optional<std::span<const float>>;
  virtual ~VoiceActivityDetector() = default;
  // A run of speech samples, lent until the next call on this detector; none for non-speech.
  virtual fw::Result<Run> push_frame(std::span<const float> frame) = 0;
  virtual size_t frame_size() const = 0;
  virtual fw::Result<bool> is_voice(std::span<const float> frame) = 0;
  virtual void set_hangover_frames(size_t) {}
  virtual std::optional<TailState> tail_state() const { return std::nullopt; }
  virtual void reset() = 0;
};

// A detector shared between the recorder handle and its worker; used only under `mu`. While
// `loading`, `vad` is still empty and a background load will put it in (or fail, leaving it
// empty) and then notify `settled`.
struct SharedVad {
  std::mutex mu;
  std::unique_ptr<VoiceActivityDetector> vad;
  bool loading = false;
  std::condition_variable settled;

  // Puts the loaded detector in (none: the load failed) and wakes whoever waits for it.
  void settle(std::unique_ptr<VoiceActivityDetector> loaded) {
    {
      std::lock_guard lock(mu);
      vad = std::move(loaded);
      loading = false;
    }
    settled.notify_all();
  }
};

}  // namespace tivok
