#pragma once
// Bringing the main window to the front, and the tray's model switch.
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// The window operations show_main_window needs; the GTK windows by default.
struct WindowHost {
  std::function<std::vector<std::string>()> labels;
  std::function<fw::Result<void>(const std::string&)> unminimize;
  std::function<fw::Result<void>(const std::string&)> show;
  std::function<fw::Result<void>(const std::string&)> focus;
  std::function<fw::Result<void>()> set_regular_policy;
};
WindowHost gtk_window_host();

// Runs on the main thread: unminimise, show and focus the window "main", then the regular
// activation policy; every failure is logged and the next step still runs.
void show_main_window(fw::App& app);
void show_main_window_with(const WindowHost& host);

// Makes `model_id` the active model and refreshes the tray, whatever the outcome.
void switch_model_from_tray(fw::App& app, const std::string& model_id);

}  // namespace tivok
