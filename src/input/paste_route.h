#pragma once
// Which chord the focused application pastes with. Terminals read Ctrl+V as a control character:
// most paste the clipboard on Ctrl+Shift+V, xterm and its kin paste the PRIMARY selection on
// Shift+Insert.
#include <optional>
#include <string>
#include <string_view>

#include "settings/enums.h"

namespace fw {
class App;
}

namespace tivok {

struct PasteRoute {
  PasteMethod method = PasteMethod::CtrlV;  // the chord to send
  bool primary = false;                     // offer the text on PRIMARY as well
  bool operator==(const PasteRoute&) const = default;
};

// The route for a window of class `window_class` (WM_CLASS, compared ignoring case) when the user
// chose the clipboard method `chosen`; windows not known here keep the chosen chord.
PasteRoute paste_route_for(PasteMethod chosen, std::optional<std::string_view> window_class);

// The route for the window that has the focus now.
PasteRoute focused_paste_route(fw::App& app, PasteMethod chosen);

}  // namespace tivok
