#pragma once
// The display side of the framework: the GTK main loop and WebKitGTK windows on the interface URL.
#include <memory>
#include <string>
#include <vector>

#include "fw/main_loop.h"
#include "base/result.h"

namespace fw::gtk {

// True when a display can be opened (DISPLAY or WAYLAND_DISPLAY set and GTK initialises).
bool init_display();

std::unique_ptr<MainLoop> make_main_loop();

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
};

// Opens a window showing `url`. Must run on the main thread.
Result<void> open_web_window(const WindowOptions& options);
void show_window(const std::string& label);
void hide_window(const std::string& label);
bool window_visible(const std::string& label);

// The labels of the open windows, and the steps that bring one to the front.
std::vector<std::string> window_labels();
Result<void> unminimize_window(const std::string& label);
Result<void> present_window(const std::string& label);
Result<void> focus_window(const std::string& label);

}  // namespace fw::gtk
