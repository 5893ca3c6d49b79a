#pragma once
// Who speaks when: the speaker steps of file and memo transcription go through this interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"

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
};

// Finds one speaker over the whole audio; stands in until speaker models exist.
std::vector<SpeakerTurn> single_speaker_turns(const std::vector<float>& samples);

// The managed diarizer, or the single-speaker stand-in when none is managed.
fw::Result<std::vector<SpeakerTurn>> diarize(fw::App& app, const std::vector<float>& samples, uint32_t speaker_count);

}  // namespace tivok::files
