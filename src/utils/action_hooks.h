#pragma once
// The shape of the action table and the way in to it for the code it calls: the shortcut back
// ends, the tray menu, links, commands and the coordinator reach the table through what
// install_actions() (actions.h) sets here at start, never by including it.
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

struct ActionHooks {
  const ActionMap* actions = nullptr;
  void (*shortcut_event)(fw::App&, const std::string& binding_id, const std::string& shortcut, bool pressed) = nullptr;
  void (*cancel)(fw::App&, bool notify_coordinator) = nullptr;
};

void install_action_hooks(const ActionHooks& hooks);

// The installed table; null before install_actions().
const ActionMap* installed_action_map();
// A binding's press or release, to the installed handler; logged and dropped without one.
void send_shortcut_event(fw::App& app, const std::string& binding_id, const std::string& shortcut, bool pressed);
// Cancels the running dictation through the installed handler; logged and dropped without one.
void send_cancel(fw::App& app, bool notify_coordinator);

}  // namespace tivok
