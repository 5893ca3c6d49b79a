#pragma once
// A recording of the edit-by-voice binding: the transcription is an instruction that rewrites the
// text selected in the focused application, pasted back over it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;
class HistoryManager;

struct VoiceEditInput {
  fw::App* app = nullptr;
  std::string instruction;  // the cleaned transcription
  std::string file_name;
  bool wav_saved = false;
  bool live_overlay = false;
  uint64_t operation_id = 0;
  std::shared_ptr<AudioRecordingManager> audio_manager;
  std::shared_ptr<HistoryManager> history_manager;
};

// Runs inside the transcription task and ends it; every exit leaves the overlay and tray at rest
// (the paste of an edit does that on the main thread).
void run_voice_edit_branch(VoiceEditInput input);

// The notification kind for an error text of the edit model.
std::string voice_edit_failure_kind(const std::string& error);

}  // namespace tivok
