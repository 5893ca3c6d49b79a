#pragma once
// The action table of the shortcut bindings and the entry point of every shortcut event.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace fw {
class App;
}

namespace tivok {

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

// Where a finished dictation's text goes until post-processing, history and paste take it over.
struct DictationSink {
  std::function<void(const std::string& binding_id, const std::string& text)> deliver;
};

bool is_dictation_binding(const std::string& binding_id);

// Dictation bindings go to the coordinator; every other binding's action runs here.
void handle_shortcut_event(fw::App& app, const std::string& binding_id, const std::string& shortcut, bool pressed);

// Cancels the running dictation: the recording, an "immediately" model, and tells the coordinator
// when asked to.
void cancel_current_operation(fw::App& app, bool notify_coordinator);

}  // namespace tivok
