#pragma once
// The application-wide commands of the shell: update-check trigger, folders, key synthesis and
// shortcut arming, the accessibility reset (none on Linux) and the laptop test.
#include <filesystem>
#include <functional>

#include "base/result.h"
#include "shortcut/arming.h"

namespace fw {
class App;
}

namespace tivok {

// True when a power supply of type "Battery" is listed under `power_supply_dir`; an error when the
// folder cannot be read.
fw::Result<bool> is_laptop_at(const std::filesystem::path& power_supply_dir);

struct ShellCommandsEnv {
  ShortcutBackends shortcuts = default_shortcut_backends();
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";
};

void register_shell_commands(fw::App& app, ShellCommandsEnv env = {});

}  // namespace tivok
