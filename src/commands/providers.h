#pragma once
#include "fw/app.h"

namespace tivok {

// Choosing and configuring the language-model provider, and the list of rewrite prompts.
void register_provider_commands(fw::App& app);

}  // namespace tivok
