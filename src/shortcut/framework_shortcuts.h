#pragma once
// The framework's global-shortcut plugin as a shortcut back end.
#include "base/result.h"
#include "settings/records.h"

namespace fw {
class App;
}

namespace tivok {

fw::Result<void> register_plugin_shortcut(fw::App& app, const ShortcutBinding& binding);
fw::Result<void> unregister_plugin_shortcut(fw::App& app, const ShortcutBinding& binding);

}  // namespace tivok
