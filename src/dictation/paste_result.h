#pragma once
// The last step of a dictation, on the main thread: the text into the focused application, the
// language of the text on the overlay, and the overlay and tray back to rest.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dictation/stage_times.h"

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;
struct AppSettings;

struct PasteJob {
  fw::App* app = nullptr;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> language_tag;
  std::chrono::steady_clock::time_point paste_started;
  std::shared_ptr<AudioRecordingManager> audio_manager;
  uint64_t operation_id = 0;
  StageTimes stages;
};

// Runs once on the main thread.
void paste_transcript_on_main_thread(PasteJob job);

// The code of the text's language when it differs from the user's first language (or the
// interface language without one); nothing for texts under 8 letters or an unsure detection.
std::optional<std::string> language_tag_for(const std::string& text, const AppSettings& settings);

// Thread body: hides the overlay 1.1 s from now unless it was shown again after `session`.
void delayed_overlay_hide_thread(fw::App& app, uint64_t session);

}  // namespace tivok
