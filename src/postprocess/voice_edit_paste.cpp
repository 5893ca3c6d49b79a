/*
 * Pastes the edited text if its operation is still the current one, then returns the overlay and
 * tray to rest.
 */
#include "postprocess/voice_edit_paste.h"

#include <optional>

#include "base/log.h"
#include "clipboard.h"
#include "fw/app.h"
#include "log_target.h"
#include "managers/audio/recording_manager.h"
#include "overlay/recording_overlay.h"
#include "paste_tx/reliable_paste.h"
#include "tray/tray.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("actions::post_process");
}

void paste_voice_edit(fw::App& app, std::string text, const std::shared_ptr<AudioRecordingManager>& audio_manager,
                      uint64_t operation_id) {
  // The edit is current only while the manager's cancel generation equals the operation id; a null
  // manager counts as cancelled.
  const bool current =
      audio_manager && audio_manager->cancel_generation.load(std::memory_order_acquire) == operation_id;
  if (current) {
    set_pending_paste_html(std::nullopt);  // the edit is plain text
    // The callback holds app by reference, so app must outlive the paste.
    paste_text_then(std::move(text), app, [&app](fw::Result<void> pasted) {
      if (pasted) return;
      fw::log::error(kLog, "Failed to paste voice edit: {}", pasted.error());
      app.emit("paste-error", nullptr);
    });
  }
  hide_recording_overlay(app);
  set_tray_state(app, TrayIconState::Idle);
}

}  // namespace tivok
