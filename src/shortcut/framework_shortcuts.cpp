#include "shortcut/framework_shortcuts.h"

namespace tivok {

// The plugin has no X11 implementation yet: the back end refuses every chord.
fw::Result<void> register_plugin_shortcut(fw::App&, const ShortcutBinding&) {
  return fw::err("the global-shortcut plugin is not available on this desktop");
}

fw::Result<void> unregister_plugin_shortcut(fw::App&, const ShortcutBinding&) {
  return fw::err("the global-shortcut plugin is not available on this desktop");
}

}  // namespace tivok
