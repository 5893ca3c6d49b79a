/*
 * Turns the back end's frame-by-frame verdicts into steady stretches of speech. Outside speech,
 * frames wait in a window until enough voiced ones come in a row; then the waiting frames go out
 * together. Inside speech each frame goes out at once, and a hangover count bridges short pauses.
 * The delivered marks tie the two states together, so no frame goes out twice.
 */
#include "audio_toolkit/vad/smoothed_vad.h"

namespace tivok {

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> backend, size_t prefill_frames,
                         size_t hangover_frames, size_t onset_frames)
    : backend_(std::move(backend)),
      prefill_frames_(prefill_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

std::unique_ptr<SmoothedVad> SmoothedVad::around(std::unique_ptr<VoiceActivityDetector> backend) {
  // Read before the pointer is moved away. With 480-sample frames the counts are 15, 15 and 2;
  // with 256-sample frames they are 29, 29 and 4.
  const size_t fs = backend->frame_size();
  return std::make_unique<SmoothedVad>(std::move(backend), frames_for(7200, fs), frames_for(7200, fs),
                                       frames_for(960, fs));
}

fw::Result<VoiceActivityDetector::Run> SmoothedVad::push_frame(std::span<const float> frame) {
  // Stored before the back end is asked: if that fails, the frame stays in the window as unvoiced
  // and undelivered, and a later onset can still send it.
  window_.push_back(Entry{std::vector<float>(frame.begin(), frame.end()), false, false});
  while (window_.size() > prefill_frames_ + 1) window_.pop_front();
  FW_TRY_ASSIGN(bool voiced, backend_->is_voice(frame));
  Entry& newest = window_.back();
  newest.voiced = voiced;
  if (in_speech_) {
    if (voiced) {
      hangover_counter_ = hangover_frames_;
    } else if (hangover_counter_ == 0) {
      in_speech_ = false;
      return Run(std::nullopt);
    } else {
      --hangover_counter_;
    }
    newest.delivered = true;
    return Run(std::span<const float>(newest.samples));
  }
  if (!voiced) {
    onset_counter_ = 0;
    return Run(std::nullopt);
  }
  // An onset count of 0 or 1 starts speech at the first voiced frame.
  if (++onset_counter_ < onset_frames_) return Run(std::nullopt);
  in_speech_ = true;
  hangover_counter_ = hangover_frames_;
  onset_counter_ = 0;
  // Only frames not delivered yet: a new onset soon after the last speech must not repeat its end.
  output_.clear();
  for (Entry& e : window_) {
    if (!e.delivered) output_.insert(output_.end(), e.samples.begin(), e.samples.end());
    e.delivered = true;
  }
  return Run(std::span<const float>(output_));
}

fw::Result<bool> SmoothedVad::is_voice(std::span<const float> frame) {
  FW_TRY_ASSIGN(auto run, push_frame(frame));
  return run.has_value();
}

std::optional<TailState> SmoothedVad::tail_state() const {
  TailState t;
  // Walks back from the newest frame and stops at the first delivered one, so it counts just the
  // frames held since then.
  for (auto it = window_.rbegin(); it != window_.rend() && !it->delivered; ++it) {
    ++t.withheld_frames;
    if (it->voiced) ++t.withheld_voiced;
  }
  t.onset_counter = onset_counter_;
  t.hangover_counter = hangover_counter_;
  t.in_speech = in_speech_;
  return t;
}

void SmoothedVad::reset() {
  backend_->reset();
  window_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

}  // namespace tivok
