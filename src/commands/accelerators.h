#pragma once
#include "fw/app.h"

namespace tivok {

// Where speech recognition computes and which voice-activity detector trims the recordings.
void register_accelerator_commands(fw::App& app);

}  // namespace tivok
