#pragma once
// The interface's model commands, and switching the active model (also used by the tray).
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// Saves the model as the selected one and has the transcription manager load it, unless models
// unload immediately. A failed load puts the previous selection back.
fw::Result<void> switch_active_model(fw::App& app, const std::string& model_id);

// The ten model commands, in their order of registration.
void register_model_commands(fw::App& app);

}  // namespace tivok
