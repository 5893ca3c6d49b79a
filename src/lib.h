#pragma once
#include "cli.h"

namespace tivok {

// Starts the application: the interface transport, and the main window when a display is there.
// Returns the process's exit code.
int run_app(CliArgs args);

}  // namespace tivok
