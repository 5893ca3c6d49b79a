#pragma once
// The action table of the shortcut bindings and the entry point of every shortcut event.
#include <chrono>
#include <memory>
#include <string>

#include "audio_toolkit/audio/recorder.h"
#include "utils/action_hooks.h"

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;

// Built on first use, never changed afterwards.
const ActionMap& ACTION_MAP();

// Gives the code below the table its way in (utils/action_hooks.h): the table, the shortcut
// handler and the cancel below. Called once at start, before any shortcut is armed.
void install_actions();

class TranscribeAction : public ShortcutAction {
 public:
  TranscribeAction(bool post_process, bool raw, bool voice_edit)
      : post_process(post_process), raw(raw), voice_edit(voice_edit) {}
  void start(fw::App& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(fw::App& app, const std::string& binding_id, const std::string& shortcut) const override;
  const bool post_process, raw, voice_edit;
};

// Loads the voice detector ahead of the recording.
void vad_preload_thread(std::shared_ptr<AudioRecordingManager> audio);
// Waits for the recording's first samples; then, while that recording is still the current one,
// "recording-ready" to the overlay, the start sound and the output mute.
void microphone_readiness_thread(fw::App& app, std::shared_ptr<AudioRecordingManager> audio,
                                 std::shared_ptr<fw::Channel<Ready>> ready, uint64_t generation);

bool is_dictation_binding(const std::string& binding_id);

// Dictation bindings go to the coordinator; every other binding's action runs here.
void handle_shortcut_event(fw::App& app, const std::string& binding_id, const std::string& shortcut, bool pressed);

// Cancels the running dictation: the recording, an "immediately" model, and tells the coordinator
// when asked to.
void cancel_current_operation(fw::App& app, bool notify_coordinator);

}  // namespace tivok
