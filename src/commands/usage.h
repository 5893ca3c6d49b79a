#pragma once
// The interface's statistics, usage-event and milestone commands.

namespace fw {
class App;
}

namespace tivok {

void register_usage_commands(fw::App& app);

}  // namespace tivok
