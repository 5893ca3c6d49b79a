#pragma once
// Start at login, or not, through the framework's autostart service (an XDG autostart entry).
namespace fw {
class App;
}

namespace tivok {

// A failure is logged as a warning; nothing is returned.
void apply_autostart(fw::App& app, bool enabled);

}  // namespace tivok
