#pragma once
// The layer between the stored bindings and the two shortcut back ends: every register and
// unregister goes to the back end that the settings name at that moment.
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "settings/records.h"
#include "shortcut/framework_shortcuts.h"

namespace fw {
class App;
}

namespace tivok {

fw::Result<void> register_on_active_backend(fw::App& app, const ShortcutBinding& binding);
fw::Result<void> unregister_on_active_backend(fw::App& app, const ShortcutBinding& binding);

std::map<std::string, ShortcutBinding> load_bindings(fw::App& app);
// Unregisters every binding but "cancel"; failures are logged.
void suspend_all_shortcuts(fw::App& app);
// Registers the bindings again (not "cancel", and "transcribe_with_post_process" only with
// post-processing on); failures are logged.
void resume_all_shortcuts(fw::App& app);

}  // namespace tivok

namespace tivok {

// The answer of change_binding and reset_binding.
struct BindingResponse {
  bool success = false;
  std::optional<ShortcutBinding> binding;
  std::optional<std::string> error;
  // {"success", "binding", "error"}, absent values as null.
  std::string write_json() const;
};

fw::Result<void> validate_shortcut_for_kelvo_keys(const std::string& text);

// Moves a binding to a new chord on the active back end, putting the old one back on failure.
fw::Result<BindingResponse> apply_binding_change(fw::App& app, const std::string& id, const std::string& text);
fw::Result<BindingResponse> reset_binding(fw::App& app, const std::string& id);
void restore_previous_binding(fw::App& app, const ShortcutBinding& previous);

// Whether a recording wants the cancel chord registered; set and cleared by the pipeline, which
// then runs update_cancel_shortcut.
extern std::atomic<bool> CANCEL_SHORTCUT_WANTED;
// Brings the cancel chord's registration in line with the wish; serialised, so a burst of
// calls in any order ends in the state of the last wish.
void update_cancel_shortcut(fw::App& app);
bool cancel_shortcut_registered();

}  // namespace tivok
