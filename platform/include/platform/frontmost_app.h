#pragma once
// The application that has the keyboard focus: an identity for it and a name to show.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

struct FrontmostApp {
  std::string bundle_id;  // X11: the class part of the active window's WM_CLASS; Wayland: its app id
  std::string name;       // the window's process name, or the bundle id
  pid_t pid = 0;          // 0: unknown
};

class FrontmostAppSource {
 public:
  virtual ~FrontmostAppSource() = default;
  // Nothing when no window is active or it cannot be read.
  virtual std::optional<FrontmostApp> frontmost() = 0;
};

// `_NET_ACTIVE_WINDOW` of the root window, its WM_CLASS, and its process from `_NET_WM_PID` and
// /proc/<pid>/comm. The display is opened per query (null: $DISPLAY); no display gives nothing.
std::shared_ptr<FrontmostAppSource> make_x11_frontmost_app(const char* display = nullptr);

// The activated window of the foreign-toplevel protocol (wlroots desktops): its application id as
// bundle id and name; the process stays unknown. A connection per query (null: $WAYLAND_DISPLAY);
// a compositor without the protocol gives nothing.
std::shared_ptr<FrontmostAppSource> make_wayland_frontmost_app(const char* display = nullptr);

// The source of the desktop session this process runs in: Wayland's foreign-toplevel protocol
// when WAYLAND_DISPLAY is set, X11 otherwise.
std::shared_ptr<FrontmostAppSource> make_session_frontmost_app();

// The process name of `pid` from `proc_root`/<pid>/comm, trimmed; nothing when it is unreadable.
std::optional<std::string> process_name(pid_t pid, const std::string& proc_root = "/proc");

// A scripted answer for tests.
class FakeFrontmostApp : public FrontmostAppSource {
 public:
  std::optional<FrontmostApp> frontmost() override;
  void set(std::optional<FrontmostApp> app);
  int queries() const;

 private:
  mutable std::mutex mu_;
  std::optional<FrontmostApp> app_;
  int queries_ = 0;
};

}  // namespace platform
