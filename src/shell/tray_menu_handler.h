#pragma once
// What a chosen tray item does, by its id.
#include <string>

namespace fw {
class App;
}

namespace tivok {

// Runs on the main thread. Unknown ids do nothing.
void handle_tray_menu_item(fw::App& app, const std::string& id);

// The listener of "model-state-changed": re-syncs the tray.
void tray_model_state_listener(fw::App& app);

}  // namespace tivok
