#pragma once
// The second half of an interactive start: every long-lived service, registered in order, the
// repair of what the previous run left, and the background work of a running application.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "settings/app_settings.h"
#include "tray/tray.h"

namespace fw {
class App;
}

namespace tivok {

struct CoreServicesEnv {
  std::filesystem::path data_dir;           // "." when the data folder is unknown
  TrayFactory make_tray;                    // the desktop's tray; null: no tray host, no icon
  // The overlay panel; null: none (no display).
  std::function<void(fw::App&)> create_overlay;
};

// Whether the formatter is warmed up at start: never for "verbatim"; "local" always, "auto" only
// when the model file is in `formatter_dir`.
bool formatter_warm_up_wanted(const AppSettings& settings, const std::filesystem::path& formatter_dir);

// The old default formatter model name, replaced by the catalog's default at start.
inline constexpr const char* kOldFormatterDefault = "Qwen3.5-2B-Q4_K_M.gguf";

// Runs the whole sequence on the main thread. An error is one of the fatal steps' messages with
// its cause; the caller ends the process with it.
fw::Result<void> start_core_services(fw::App& app, const CoreServicesEnv& env);

}  // namespace tivok
