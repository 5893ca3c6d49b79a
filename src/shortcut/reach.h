#pragma once
// Which way this desktop lets the shortcuts be heard, for the pages: the X server, the kernel's
// input devices, the desktop portal, X windows only (Wayland with XWayland but no input device),
// or none; with what the user can do when none is whole.
#include <filesystem>
#include <string>

namespace fw {
class App;
}

namespace tivok {

struct ShortcutReach {
  std::string way;            // "x11", "input_devices", "portal", "x_windows", "none"
  std::string session;        // "x11" or "wayland"
  std::string backend;        // "kelvo_keys" or "framework"
  std::string detail;         // why the keys are not heard (the back end's own words), or empty
  std::string input_group;    // the group that may read the input devices ("input")
  std::string toggle_command; // a command line the desktop's own shortcut settings can run
  std::string cancel_command;
  std::string write_json() const;
};

// `exe` runs in the commands; the group is the one that owns the first event device of `input_dir`.
ShortcutReach shortcut_reach(fw::App& app, const std::filesystem::path& exe,
                             const std::filesystem::path& input_dir = "/dev/input");

// The reach for this process (its own executable).
ShortcutReach shortcut_reach(fw::App& app);

// A command-line argument quoted for a POSIX shell, only where it needs it.
std::string shell_word(const std::string& arg);

}  // namespace tivok
