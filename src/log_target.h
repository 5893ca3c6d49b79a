#pragma once
// The root of the application's log targets. A module's target is the root, "::" and its path, as
// TIVOK_LOG_TARGET("managers::model") gives "kelvo_app_lib::managers::model"; the console filter
// matches targets by prefix, so TIVOK_LOG=kelvo_app_lib=trace covers every module.
#define TIVOK_LOG_ROOT "kelvo_app_lib"
#define TIVOK_LOG_TARGET(path) TIVOK_LOG_ROOT "::" path
