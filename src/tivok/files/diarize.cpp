/*
 * Chooses between the managed Diarizer and the built-in pipeline, and ties speaker turns to
 * transcript segments by time. The two hooks fall back separately, so a Diarizer may set just one.
 */
#include "tivok/files/diarize.h"

#include <algorithm>

#include "fw/app.h"
#include "tivok/files/diarize_pipeline.h"
#include "tivok/files/speaker_models.h"

namespace tivok::files {

fw::Result<std::vector<SpeakerTurn>> diarize(fw::App& app, const std::vector<float>& samples, uint32_t speaker_count) {
  if (auto d = app.try_state<Diarizer>(); d && d->diarize) return d->diarize(app, samples, speaker_count);
  return diarize::diarize(app, samples, speaker_count);
}

bool models_installed(fw::App& app) {
  auto d = app.try_state<Diarizer>();
  if (d && d->installed) return d->installed(app);
  return diarize::models_installed(app);
}

void label_by_turns(std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns) {
  for (Segment& s : segments) {
    s.speaker.reset();
    float best = 0;
    for (const SpeakerTurn& t : turns) {
      // A segment from 2 to 5 s overlaps turns 0-3 and 3-6 by 1 and 2 s and takes the second.
      // Turns that merely touch it give 0, which never beats the starting best.
      const float overlap = std::max(std::min(s.end_secs, t.end_secs) - std::max(s.start_secs, t.start_secs), 0.0f);
      if (overlap > best) {
        best = overlap;
        s.speaker = t.speaker;
      }
    }
  }
}

}  // namespace tivok::files
