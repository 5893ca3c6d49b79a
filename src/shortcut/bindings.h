#pragma once
// The layer between the stored bindings and the two shortcut back ends: every register and
// unregister goes to the back end that the settings name at that moment.
#include <map>
#include <string>

#include "base/result.h"
#include "settings/records.h"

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
