#pragma once
// The display side of the framework: the GTK main loop and WebKitGTK windows on the interface URL.
#include <functional>
#include <memory>
#include <optional>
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
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  std::string data_dir;  // the web view's own data folder; empty: WebKit's default
};

// Opens a window showing `url`. Must run on the main thread.
Result<void> open_web_window(const WindowOptions& options);
void show_window(const std::string& label);
void hide_window(const std::string& label);
bool window_visible(const std::string& label);

// Events of every window, delivered on the main thread. Closing only hides a window: the close is
// vetoed before the handler runs.
enum class WindowEvent { CloseRequested, ThemeChanged };
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent event)>;
void set_window_event_handler(WindowEventHandler handler);

// The dark preference of the windows: true dark, false light, none the desktop's own.
void set_dark_preference(std::optional<bool> dark);
// Whether the windows currently show the dark appearance.
bool dark_appearance();

// The labels of the open windows, and the steps that bring one to the front.
std::vector<std::string> window_labels();
Result<void> unminimize_window(const std::string& label);
Result<void> present_window(const std::string& label);
Result<void> focus_window(const std::string& label);

}  // namespace fw::gtk
