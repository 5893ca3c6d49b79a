#pragma once
// Who speaks when: the speaker steps of file and memo transcription go through this interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "tivok/files/segment.h"

namespace fw {
class App;
}

namespace tivok::files {

struct SpeakerTurn {
  uint32_t speaker = 0;
  float start_secs = 0;
  float end_secs = 0;
};

// Managed state: the diarizer in use. Fails with "no-speaker-models" or "failed {}".
struct Diarizer {
  std::function<fw::Result<std::vector<SpeakerTurn>>(fw::App&, const std::vector<float>& samples,
                                                     uint32_t speaker_count)>
      diarize;
  // Whether its models are on disk; none means the two speaker-model files are looked for.
  std::function<bool(fw::App&)> installed;
};

// Whether speakers can be labelled: the managed diarizer's own answer, else whether the two
// speaker models are in their folder.
bool models_installed(fw::App& app);

// The managed diarizer, or the two speaker models of the models folder when none is managed.
fw::Result<std::vector<SpeakerTurn>> diarize(fw::App& app, const std::vector<float>& samples, uint32_t speaker_count);

// Each segment takes the speaker of the turn it overlaps most (the earlier turn on a tie); a segment
// that overlaps no turn has none.
void label_by_turns(std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns);

}  // namespace tivok::files
