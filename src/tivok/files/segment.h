#pragma once
// One stretch of transcript made by file and memo transcription, its JSON form, and the two
// process-wide flags that keep file and memo transcription apart.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tivok::files {

struct Segment {
  float start_secs = 0;
  float end_secs = 0;
  std::string text;
  std::optional<uint32_t> speaker;
};

// [{"start_secs", "end_secs", "text", "speaker"}...]: times as the shortest float decimal (null when
// not finite), speaker null when absent.
std::string segments_to_json(const std::vector<Segment>& segments);

// Held while a file is transcribed or a voice memo transcribes; whoever finds it set refuses.
std::atomic<bool>& TRANSCRIBE_BUSY();
// A request to stop the running file transcription before its next piece.
std::atomic<bool>& FILE_CANCEL();

}  // namespace tivok::files
