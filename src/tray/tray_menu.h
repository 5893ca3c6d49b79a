#pragma once
// The main-thread half of the tray: the menu and tooltip of a view, and putting the newest stored
// view on screen.
#include <string>

#include "platform/tray.h"
#include "tray/tray.h"
#include "tray/tray_i18n.h"

namespace fw {
class App;
}

namespace tivok {

// "Tivok Derizur v1.0.30".
std::string tray_version_line();

struct BuiltTrayMenu {
  platform::TrayMenu menu;
  std::string tooltip;
};

// The idle or busy layout of `view` with `labels`; without the update item when the updater is
// disabled; the warning item and a separator after the version line and its separator.
BuiltTrayMenu build_tray_menu(const TrayView& view, const TrayStrings& labels, bool updater_disabled);

// Main thread only: sets the icon when its path changed and the menu (with the tooltip) when its
// content changed, and records what was applied.
void apply_tray_view(fw::App& app);

}  // namespace tivok
