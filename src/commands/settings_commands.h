#pragma once
#include "fw/app.h"

namespace tivok {

// The commands that change one settings key each, with their follow-ups and events.
void register_settings_commands(fw::App& app);

}  // namespace tivok
