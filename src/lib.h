#pragma once
#include <string>
#include <vector>

#include "cli.h"

namespace tivok {

// Builds and runs the application: environment rule, portable decision, registry and typed events,
// plugins, managed state, the dispatcher, the generated context, then the event loop. `argv` is
// what a second launch hands to a running instance. Returns the process's exit code.
int run_app(CliArgs args, std::vector<std::string> argv);

}  // namespace tivok
