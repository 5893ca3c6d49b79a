#pragma once

namespace tivok {

// Starts the application: the interface transport, and the main window when a display is there.
// Returns the process's exit code.
int run_app(int argc, char** argv);

}  // namespace tivok
