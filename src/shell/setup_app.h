#pragma once
// The interactive branch of the setup step: the main window, the coordinator, the core services,
// the secure-input monitor, the tray's visibility and the main window's first appearance.
#include <functional>
#include <string>

#include "base/result.h"
#include "cli.h"
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

// Whether the main window stays hidden at start: only with a visible tray and a hidden start
// asked for by the setting or the command line.
bool main_window_starts_hidden(const AppSettings& settings, const CliArgs& args);

// The settings copy the start-up runs with: --debug turns on debug mode at trace level, without
// touching the stored settings.
AppSettings startup_settings(AppSettings stored, const CliArgs& args);

struct InteractiveEnv {
  bool display = false;
  std::string main_url;     // the main window's page, without a token
  std::string overlay_url;  // the overlay's page, without a token
  std::string main_token;     // the windows' tokens, which their cookie stores get before the first load
  std::string overlay_token;
};

// Runs on the main thread. An error is a fatal step's message; the caller ends the process.
fw::Result<void> setup_interactive(fw::App& app, const CliArgs& args, const InteractiveEnv& env);

// The handler of every window event: a close hides the window, a theme change re-syncs the tray.
void handle_window_event(fw::App& app, const std::string& label, bool theme_changed);

// Gives the main window the theme's appearance (GTK's dark preference).
void apply_window_theme(Theme theme);

}  // namespace tivok
