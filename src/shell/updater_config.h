#pragma once
// The updater's settings, from the generated context.
#include "fw/updater.h"
#include "gen/app_context.h"

namespace tivok {

// The configured endpoint and key, this platform's manifest key and the running executable as the
// file an update replaces. A run on this machine alone may use a manifest on the loopback
// address instead: TIVOK_UPDATE_ENDPOINT ("http://127.0.0.1:<port>/..." only), and with it
// TIVOK_UPDATE_PUBKEY and TIVOK_UPDATE_TARGET (the file to replace); otherwise both are ignored.
fw::UpdaterConfig updater_config(const AppContext& context);

}  // namespace tivok
