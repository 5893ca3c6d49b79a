#pragma once
// The action table of the shortcut bindings and the entry point of every shortcut event.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "audio_toolkit/audio/recorder.h"

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;

class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(fw::App& app, const std::string& binding_id, const std::string& shortcut) const = 0;
  virtual void stop(fw::App& app, const std::string& binding_id, const std::string& shortcut) const = 0;
};

struct ActionMap {
  std::map<std::string, std::shared_ptr<const ShortcutAction>> actions;
  const ShortcutAction* find(const std::string& binding_id) const {
    auto it = actions.find(binding_id);
    return it == actions.end() ? nullptr : it->second.get();
  }
};

// Built on first use, never changed afterwards.
const ActionMap& ACTION_MAP();

class TranscribeAction : public ShortcutAction {
 public:
  TranscribeAction(bool post_process, bool raw, bool voice_edit)
      : post_process(post_process), raw(raw), voice_edit(voice_edit) {}
  void start(fw::App& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(fw::App& app, const std::string& binding_id, const std::string& shortcut) const override;
  const bool post_process, raw, voice_edit;
};

// The work a dictation leaves running (its transcription task and its helper threads: the
// voice-detector pre-load, the readiness wait, the focus polling, the delayed overlay hide).
size_t running_dictation_threads();
// Blocks until none is left (true) or `at_most` has passed (false).
bool wait_for_dictation_threads(std::chrono::milliseconds at_most);
// Counts a piece of that work for as long as it lives.
struct DictationThreadMark {
  DictationThreadMark();
  ~DictationThreadMark();
  DictationThreadMark(const DictationThreadMark&) = delete;
  DictationThreadMark& operator=(const DictationThreadMark&) = delete;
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
