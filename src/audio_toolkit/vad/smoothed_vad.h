#pragma once
// Onset and hangover smoothing around a detector back end, with a prefill window so the start of
// speech is kept.
#include <deque>
#include <memory>
#include <vector>

#include "audio_toolkit/vad/voice_activity_detector.h"

namespace tivok {

class SmoothedVad : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> backend, size_t prefill_frames, size_t hangover_frames,
              size_t onset_frames);
  // The counts for a back end of `frame_size` samples: 450 ms prefill and hangover, 60 ms onset.
  static std::unique_ptr<SmoothedVad> around(std::unique_ptr<VoiceActivityDetector> backend);

  fw::Result<Run> push_frame(std::span<const float> frame) override;
  size_t frame_size() const override { return backend_->frame_size(); }
  fw::Result<bool> is_voice(std::span<const float> frame) override;
  void set_hangover_frames(size_t frames) override { hangover_frames_ = frames; }
  std::optional<TailState> tail_state() const override;
  void reset() override;

  size_t prefill_frames() const { return prefill_frames_; }
  size_t hangover_frames() const { return hangover_frames_; }
  size_t onset_frames() const { return onset_frames_; }

 private:
  struct Entry {
    std::vector<float> samples;
    bool delivered = false;
    bool voiced = false;
  };
  std::unique_ptr<VoiceActivityDetector> backend_;
  std::deque<Entry> window_;
  std::vector<float> output_;
  size_t prefill_frames_;
  size_t hangover_frames_;
  size_t onset_frames_;
  size_t hangover_counter_ = 0;
  size_t onset_counter_ = 0;
  bool in_speech_ = false;
};

// Frames covering `samples` of 16 kHz audio: ceil(samples / frame size).
inline size_t frames_for(size_t samples, size_t frame_size) { return (samples + frame_size - 1) / frame_size; }

}  // namespace tivok
