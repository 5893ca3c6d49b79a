#include "tivok/files/diarize.h"

#include "fw/app.h"

namespace tivok::files {

std::vector<SpeakerTurn> single_speaker_turns(const std::vector<float>& samples) {
  if (samples.empty()) return {};
  return {SpeakerTurn{0, 0.0f, static_cast<float>(samples.size()) / 16000.0f}};
}

fw::Result<std::vector<SpeakerTurn>> diarize(fw::App& app, const std::vector<float>& samples, uint32_t speaker_count) {
  if (auto d = app.try_state<Diarizer>(); d && d->diarize) return d->diarize(app, samples, speaker_count);
  return single_speaker_turns(samples);
}

}  // namespace tivok::files
