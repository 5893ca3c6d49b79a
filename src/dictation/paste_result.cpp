/*
 * Pastes a dictation's text from the main thread and reports the result to the thread waiting on a
 * PasteOutcome. paste_transcript_on_main_thread first compares the job's operation with the
 * recorder's cancel generation, then hands the text over with a callback that reports an error, or
 * may start the correction watcher and show the language tag. The callback sets the tray to idle
 * before it tells the outcome. With a tag on an existing overlay, the hide is left to a detached
 * thread.
 */
#include "dictation/paste_result.h"

#include <algorithm>
#include <thread>

#include "utils/dictation_threads.h"
#include "base/log.h"
#include "clipboard.h"
#include "fw/app.h"
#include "fw/gtk.h"
#include "formatter/language_detect.h"
#include "formatter/text.h"
#include "log_target.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/language.h"
#include "overlay/recording_overlay.h"
#include "paste_tx/reliable_paste.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/learn/watcher.h"
#include "tivok/manager.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("actions");
constexpr auto kTagShown = std::chrono::seconds(1) + std::chrono::nanoseconds(100'000'000);

size_t letter_count(const std::string& s) {
  size_t n = 0;
  for (char32_t c : text::to_u32(s))
    if (text::is_alpha(c)) ++n;
  return n;
}

bool overlay_window_exists() {
  const auto labels = fw::gtk::window_labels();
  return std::find(labels.begin(), labels.end(), "recording_overlay") != labels.end();
}

// The user hears of a failed paste once: in the log, the usage errors and the "paste-error" event.
void report_paste_failure(fw::App& app, const std::string& error) {
  fw::log::error(kLog, "Failed to paste transcription: {}", error);
  report_error(app, "paste_failed");
  app.emit("paste-error", nullptr);
}

}  // namespace

// The flag turns later calls into no-ops: after a real outcome, the empty one from the destructor
// of PasteReply changes nothing. Notifying after the lock is released spares the waiter from
// waking only to block on the mutex.
void PasteOutcome::tell(std::optional<StageTimes> stages) {
  {
    std::lock_guard lock(mu_);
    if (told_) return;
    told_ = true;
    stages_ = std::move(stages);
  }
  cv_.notify_all();
}

std::optional<StageTimes> PasteOutcome::wait_unless(const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  // The predicate is checked before `stop` is asked, so an outcome already told is returned even
  // when `stop` holds too.
  while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return told_; }))
    if (stop()) return std::nullopt;
  return stages_;
}

std::optional<std::string> language_tag_for(const std::string& text, const AppSettings& settings) {
  // With "de-AT" first in the list the expected code is "de": a detected "de" gives no tag, a
  // detected "en" gives "en".
  const std::string first = settings.my_languages.empty() ? settings.app_language : settings.my_languages.front();
  const std::string expected = formatter::primary_language_subtag(first);
  if (letter_count(text) < 8) return std::nullopt;
  // The best guess over all languages, not only the user's own: the tag is for the surprises.
  auto detected = formatter::detect_language(text, settings.my_languages);
  if (!detected || *detected == expected) return std::nullopt;
  return detected;
}

void delayed_overlay_hide_thread(fw::App& app, uint64_t session) {
  std::this_thread::sleep_for(kTagShown);  // resumes with the time left when interrupted
  if (overlay_session() == session) hide_recording_overlay(app);
}

void paste_transcript_on_main_thread(PasteJob job) {
  fw::App& app = *job.app;
  job.stages.paste_started = std::chrono::steady_clock::now();
  // A generation that no longer equals the job's operation means a cancel came before the paste
  // began, so the waiter gets an empty outcome.
  if (job.audio_manager->cancel_generation.load(std::memory_order_acquire) != job.operation_id) {
    fw::log::debug(kLog, "Transcription operation cancelled before paste");
    hide_recording_overlay(app);
    set_tray_state(app, TrayIconState::Idle);
    if (job.reply) job.reply->outcome->tell(std::nullopt);
    return;
  }
  // Also without HTML, so that no earlier rendering is paired with this text.
  set_pending_paste_html(job.html);
  // An external script's outcome arrives after it ended; every other one at once.
  std::string text = job.text;
  // The text goes in as a separate copy because the callback takes the whole job and still reads
  // job.text for the watcher.
  paste_text_then(std::move(text), app, [job = std::move(job)](fw::Result<void> pasted) mutable {
    fw::App& app = *job.app;
    if (!pasted) {
      report_paste_failure(app, pasted.error());
      hide_recording_overlay(app);
    } else {
      job.stages.pasted = std::chrono::steady_clock::now();
      fw::log::debug(kLog, "Text pasted successfully in {}", format_duration(job.stages.pasted - job.paste_started));
      if (!job.reply) fw::log::debug(kLog, "Dictation stages after the release: {}", job.stages.line());
      if (should_watch_paste(load_settings_without_keys(app), job.text)) spawn_correction_watcher(app, job.text);
      if (!job.language_tag) {
        hide_recording_overlay(app);
      } else if (overlay_window_exists()) {
        // Read before the thread starts, so an overlay shown again within the 1.1 s has a newer
        // session and stays on screen.
        const uint64_t session = overlay_session();
        app.emit_to("recording_overlay", "language-tag", *job.language_tag);
        // The mark keeps this thread counted and quitting waits for it, so `app` is still there
        // when the overlay is hidden.
        std::thread([&app, session, mark = std::make_shared<DictationThreadMark>()] {
          delayed_overlay_hide_thread(app, session);
        }).detach();
      }
    }
    set_tray_state(app, TrayIconState::Idle);
    if (job.reply) job.reply->outcome->tell(pasted ? std::optional<StageTimes>(job.stages) : std::nullopt);
  });
}

}  // namespace tivok
