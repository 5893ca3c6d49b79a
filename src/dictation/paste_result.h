#pragma once
// The last step of a dictation, on the main thread: the text into the focused application, the
// language of the text on the overlay, and the overlay and tray back to rest.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dictation/stage_times.h"

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;
struct AppSettings;

// How a handed-over paste went, for the thread that waits on it: the stage times once the text
// is pasted, none when it was not (cancelled, failed, or the job dropped without running).
class PasteOutcome {
 public:
  void tell(std::optional<StageTimes> stages);  // the first word counts
  // The outcome, or none once `stop` holds (asked again every 100 ms).
  std::optional<StageTimes> wait_unless(const std::function<bool()>& stop);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool told_ = false;
  std::optional<StageTimes> stages_;
};

// Held by the job and its copies; the last one gone without a word tells "not pasted".
struct PasteReply {
  explicit PasteReply(std::shared_ptr<PasteOutcome> to) : outcome(std::move(to)) {}
  ~PasteReply() { outcome->tell(std::nullopt); }
  PasteReply(const PasteReply&) = delete;
  PasteReply& operator=(const PasteReply&) = delete;
  std::shared_ptr<PasteOutcome> outcome;
};

struct PasteJob {
  fw::App* app = nullptr;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> language_tag;
  std::chrono::steady_clock::time_point paste_started;
  std::shared_ptr<AudioRecordingManager> audio_manager;
  uint64_t operation_id = 0;
  StageTimes stages;
  std::shared_ptr<PasteReply> reply;  // none: nobody waits for the outcome
};

// Runs once on the main thread; tells `job.reply` the outcome.
void paste_transcript_on_main_thread(PasteJob job);

// The code of the text's language when it differs from the user's first language (or the
// interface language without one); nothing for texts under 8 letters or an unsure detection.
std::optional<std::string> language_tag_for(const std::string& text, const AppSettings& settings);

// Thread body: hides the overlay 1.1 s from now unless it was shown again after `session`.
void delayed_overlay_hide_thread(fw::App& app, uint64_t session);

}  // namespace tivok
