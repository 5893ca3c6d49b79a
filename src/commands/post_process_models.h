#pragma once
#include "fw/app.h"

namespace tivok {

// "fetch_post_process_models": the models the chosen provider serves.
void register_post_process_model_commands(fw::App& app);

}  // namespace tivok
