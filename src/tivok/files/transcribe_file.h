#pragma once
// Transcribing an audio or video file the user picked: decoding to 16 kHz mono, the piece loop with
// the loaded speech model, and the "file-transcribe-progress" events.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tivok/files/pieces.h"

namespace fw {
class App;
}

namespace tivok::files {

// Decodes an audio or video file (WAV included) to 16 kHz mono samples. The path is opened as a
// file, so no option or protocol name in it reaches the decoder, and only the containers of audio
// and video files are read. "decode-failed {}" when it cannot be opened or is longer than three
// hours, "unsupported-file" when it is no regular file or no audio the decoder knows, "cancelled"
// when `cancelled` answers true between packets.
fw::Result<std::vector<float>> decode_file(const std::string& path, const std::function<bool()>& cancelled = {});

void emit_transcribe_progress(fw::App& app, uint32_t done_secs, uint32_t total_secs);

// The piece job with the application's speech model, diarizer, progress events and cancel flag.
fw::Result<std::vector<Segment>> transcribe_in_pieces(fw::App& app, std::vector<float>& samples,
                                                      std::optional<uint32_t> speakers);

// Decodes the file and transcribes it; runs on a worker thread.
fw::Result<std::vector<Segment>> decode_to_samples(fw::App& app, const std::string& path,
                                                   std::optional<uint32_t> speakers);

// The whole "transcribe_file": takes the busy flag (or fails with "busy"), clears the cancel flag,
// runs the job on a thread of its own, releases the flag and reports failures worth counting.
fw::Result<std::vector<Segment>> transcribe_file_command(fw::App& app, const std::string& path,
                                                         std::optional<uint32_t> speakers);

}  // namespace tivok::files
