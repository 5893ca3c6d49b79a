#pragma once
// The work after a dictation's stop: take the samples, save and check the WAV file, transcribe,
// store the history entry and hand the text to the paste; leave quietly once it is cancelled.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "input/frontmost_target.h"
#include "dictation/stage_times.h"
#include "transcription_coordinator.h"

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;
class HistoryManager;
class TranscriptionManager;

struct TranscriptionTaskInput {
  fw::App* app = nullptr;
  std::string binding_id;
  std::optional<FrontmostTarget> frontmost_app;
  std::shared_ptr<TranscriptionManager> transcription_manager;
  std::shared_ptr<AudioRecordingManager> audio_manager;
  std::shared_ptr<HistoryManager> history_manager;
  uint64_t operation_id = 0;  // the recording manager's operation counter at stop
  bool voice_edit = false;
  bool live_overlay = false;
  bool post_process = false;
  bool raw = false;
  StageTimes stages;
};

// The task body; the guard ends with it however it ends.
void run_transcription_task(TranscriptionTaskInput input, TranscriptionSessionGuard guard);
// Runs the task on the asynchronous runtime.
void spawn_transcription_task(TranscriptionTaskInput input, TranscriptionSessionGuard guard);

// "kelvo-<unix seconds>.wav".
std::string recording_file_name(int64_t unix_seconds);
// That name when `folder` has no such file yet, else "kelvo-<unix seconds>-<n>.wav" with the
// first free n, so that a second dictation within the same second keeps the first one's file.
std::string free_recording_file_name(const std::filesystem::path& folder, int64_t unix_seconds);

// Reads the file back: its header must declare exactly `expected` samples.
fw::Result<void> verify_wav_file(const std::string& path, size_t expected);

// Nothing reached the recorder, or at least 0.7 s of it never rose to 0.002.
bool microphone_was_silent(uint64_t captured, uint32_t sample_rate, float peak);

void emit_mic_silent(fw::App& app);
void emit_transcription_error(fw::App& app, const std::string& message);
// True for a write error of a full disk, an exhausted quota or a file-size limit.
bool is_disk_full_error(const std::string& error);
// "recording-not-saved" ({"disk_full", "detail"}) for the window and a notification for the desktop.
void tell_recording_not_saved(fw::App& app, const std::string& error);

}  // namespace tivok
