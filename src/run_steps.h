#pragma once
// Steps of the application build that stand on their own.
#include <functional>

#include "cli.h"
#include "base/result.h"
#include "gen/app_context.h"
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

inline constexpr const char* kMetalResidencyVariable = "KELVO_METAL_RESIDENCY";
inline constexpr const char* kNoResidencyVariable = "GGML_METAL_NO_RESIDENCY";

// Exactly "1" keeps the tensor back end's residency sets; anything else (unset, empty, " 1", "01",
// "true", not UTF-8) turns them off.
bool metal_residency_requested(const char* value);
// Removes GGML_METAL_NO_RESIDENCY or sets it to "1". Runs while the process is single-threaded.
fw::Result<void> apply_metal_residency();

// Hidden start with a tray icon: no Dock icon (accessory policy).
bool starts_as_accessory(const AppSettings& settings, const CliArgs& args);

inline constexpr size_t kContextStackBytes = 8u << 20;

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread that cannot be made ends
// the process with "unable to create thread with 8MiB stack"; an exception from `build` writes one
// line to standard error and ends the process with status 101.
AppContext build_context_on_big_stack(const std::function<AppContext()>& build);

// Once the interactive application stands, on a thread of its own: the voice detector (and with
// it ONNX Runtime) starts loading, so that the first dictation does not wait for it.
void start_readiness_steps(fw::App& app);

}  // namespace tivok
