#pragma once
// The display side of the framework: the GTK main loop and WebKitGTK windows on the interface URL.
#include <array>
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

// A dialog that runs its own loop on the main thread (a message box, a file chooser). While the
// guard lives, a quit of the main loop closes the dialog with `close`, so that it answers as
// cancelled and the quit goes on. Main thread.
class ModalDialog {
 public:
  explicit ModalDialog(std::function<void()> close);
  ~ModalDialog();
  ModalDialog(const ModalDialog&) = delete;
  ModalDialog& operator=(const ModalDialog&) = delete;
};
// Whether the main loop has been asked to quit: a dialog asked for from then on is not shown and
// answers as cancelled. Any thread.
bool quit_requested();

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
  // A floating panel: kept above other windows, on every workspace, out of the task bar and
  // pager, and never given the keyboard focus (not even when it is shown). On Wayland it is a
  // surface of the layer shell's overlay layer where the compositor has one (it cannot be dragged
  // there), else an ordinary window.
  bool floating_panel = false;
  std::optional<std::pair<int, int>> position;  // logical; none: where the window manager puts it
  // The web view's own data folder, made private (0700); its disk cache is off. Empty: WebKit's
  // default.
  std::string data_dir;
  // A cookie {name, value} that the page's origin holds before the first load (for the session
  // only, HttpOnly, SameSite=Strict): a token reaches the page so and never stands in an address
  // that WebKit keeps (its history, its caches).
  std::optional<std::pair<std::string, std::string>> start_cookie;
  // Cookies and storage of its own that end with the window, shared with no other window (its
  // page's token stays its own).
  bool private_session = false;
  // The first show waits until the page says it has drawn its content (it posts to the
  // "pageReady" message handler), or `page_wait_ms` at most: the window never appears blank.
  bool show_when_page_ready = false;
  int page_wait_ms = 4000;
};

// A library the web processes that later windows start load before their engine does (through
// LD_PRELOAD, set only while a window's web view is made); empty: none. A sandboxed context gets
// none, as its sandbox does not see the library. Call it before any other thread starts: it puts
// LD_PRELOAD in the environment, so that the windows only ever replace its value.
void set_web_process_preload(const std::string& library);

// The icon every window of the process shows, by its name in the icon theme (a file the user's
// icon folder got meanwhile is looked up anew). Main thread.
void set_default_window_icon(const std::string& icon_name);

// Opens a window showing `url`. Must run on the main thread.
Result<void> open_web_window(const WindowOptions& options);
void show_window(const std::string& label);
void hide_window(const std::string& label);
// Calls `then` on the main thread once the window is on the screen: at once when it is, else at
// its next map (a window that waits for its page maps once the page drew).
void when_window_shown(const std::string& label, std::function<void()> then);
bool window_visible(const std::string& label);

// Moves, sizes and reads a window (logical units); main thread.
Result<void> move_window(const std::string& label, int x, int y);
Result<void> resize_window(const std::string& label, int width, int height);
Result<std::pair<int, int>> window_size(const std::string& label);      // logical
Result<std::pair<int, int>> window_position(const std::string& label);  // logical, of the frame
Result<int> window_scale(const std::string& label);
// Where no compositing manager runs, a transparent window's clear parts show black over the
// windows below: the window is cut to `keep` (logical units inside the window, corners rounded by
// `radius`) through the window system's shape, and to nothing when `keep` is empty. Where one
// runs, the whole window stays (transparency does the work). Main thread.
struct ShapeRect {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};
Result<void> shape_window(const std::string& label, const ShapeRect& keep);
// Whether the window's screen has a compositing manager now.
bool screen_composited();
// The rows of a rounded rectangle as whole-pixel rectangles {x, y, w, h}, top to bottom.
std::vector<std::array<int, 4>> rounded_rows(const ShapeRect& r);

// Starts a window-manager move of the window under the pointer's pressed button.
Result<void> start_dragging(const std::string& label);
// Whether a window of that label exists; any thread.
bool window_exists(const std::string& label);
// Opens the print dialog for the window's web page (saving as PDF is one of its choices); main
// thread. Fails when the window is gone; the dialog's own failures are logged.
Result<void> print_window(const std::string& label);

// The monitors of the display in logical units (GDK's application pixels), and the pointer.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  int scale = 1;
  bool primary = false;
};
std::vector<Monitor> monitors();
std::optional<std::pair<int, int>> pointer_position();

// Called on the main thread after a window moved (its frame's new logical position).
using WindowMovedHandler = std::function<void(const std::string& label, int x, int y)>;
void set_window_moved_handler(WindowMovedHandler handler);

// Called on the main thread when a window gains (true) or loses (false) the keyboard focus.
using WindowFocusHandler = std::function<void(const std::string& label, bool focused)>;
void set_window_focus_handler(WindowFocusHandler handler);
// Whether the window is shown and holds the keyboard focus; main thread.
Result<bool> window_focused(const std::string& label);
// Whether one of the windows holds the keyboard focus, as last seen on the main thread. A
// keyboard grab by another client takes the focus from the window. Any thread.
bool any_window_focused();

// The appearance of a window as last seen on the main thread: true dark, false light, none when
// no such window exists. Any thread.
std::optional<bool> window_dark_appearance(const std::string& label);

// Events of every window, delivered on the main thread. Closing only hides a window: the close is
// vetoed before the handler runs.
enum class WindowEvent { CloseRequested, ThemeChanged };
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent event)>;
void set_window_event_handler(WindowEventHandler handler);

// Files dropped on a window's page, as local paths; delivered on the main thread. The drop does
// not reach the page itself (WebKit would open the file in place of the page).
using FileDropHandler = std::function<void(const std::string& label, std::vector<std::string> paths)>;
void set_file_drop_handler(FileDropHandler handler);

// Holds the keyboard for the window while a shortcut is captured, so that chords the desktop
// itself holds (a window manager's menu key) reach its page and the desktop does not act on them.
// The grab ends with release_keyboard, and by itself when the keyboard focus goes to another
// window, the window is hidden or closed, or its page loads anew: `lost` is then called on the
// main thread (never for release_keyboard). A second grab replaces the first. Main thread.
Result<void> grab_keyboard(const std::string& label, std::function<void()> lost = nullptr);
void release_keyboard();
// Whether a grab of grab_keyboard is held; any thread.
bool keyboard_grabbed();

// The GTK window of that label (a transient parent for dialogs), or null; main thread.
struct _GtkWindow* window_handle(const std::string& label);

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
