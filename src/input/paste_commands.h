#pragma once
#include "fw/app.h"

namespace tivok {

// `initialize_key_synthesis`: creates the X11 key-synthesis engine and the accessibility reader.
void register_paste_commands(fw::App& app);

}  // namespace tivok
