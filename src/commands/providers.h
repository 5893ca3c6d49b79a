#pragma once
#include <string_view>

#include "fw/app.h"

namespace tivok {

// Choosing and configuring the language-model provider, and the list of rewrite prompts.
void register_provider_commands(fw::App& app);

// True when an API key may be sent to `url`: https, or http to this machine's loopback address.
bool base_url_may_carry_key(std::string_view url);

}  // namespace tivok
