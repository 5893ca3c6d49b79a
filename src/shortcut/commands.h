#pragma once
namespace fw {
class App;
}

namespace tivok {

// Arms the shortcuts on the back end that the settings name; harmless when they are armed.

// The shortcut commands (arming, key capture, suspend and resume, secure-input status); manages
// the SecureInputState they share.
void register_shortcut_commands(fw::App& app);

}  // namespace tivok
