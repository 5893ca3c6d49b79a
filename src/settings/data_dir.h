#pragma once
// Where the application keeps its files: the per-user data folder, or `Data` beside the
// executable in portable mode. The portable decision is taken once, at start-up.
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace tivok {

inline constexpr const char* kAppIdentifier = "app.tivok.derizur";
inline constexpr const char* kPortableMagic = "Tivok Derizur Portable Mode";

// The portable data folder, or nothing. The first call decides, from the executable's folder.
std::optional<std::filesystem::path> portable_data_dir();
// The decision for an executable living in `exe_dir` (marker upgrade, `Data` creation, HF_HOME).
std::optional<std::filesystem::path> decide_portable(const std::filesystem::path& exe_dir);

// The data directory: the portable folder, else $XDG_DATA_HOME (or ~/.local/share) / identifier.
// Not created here.
fw::Result<std::filesystem::path> app_data_dir();
// `logs` inside the portable folder, else $XDG_STATE_HOME (or ~/.local/state) / identifier / logs.
fw::Result<std::filesystem::path> app_log_dir();

// KELVO_DISABLE_UPDATER, read once: anything but unset, empty, 0, no, off or false locks updates.
bool updater_disabled();
bool updater_disabled_value(const char* value);

}  // namespace tivok
