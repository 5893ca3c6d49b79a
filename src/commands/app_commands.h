#pragma once
#include "fw/app.h"

namespace tivok {

// The bodies of the application-level commands that exist so far: settings reads, the data and log
// folders, portable and updater switches, the log level and screen context.
void register_app_commands(fw::App& app);
}  // namespace tivok
