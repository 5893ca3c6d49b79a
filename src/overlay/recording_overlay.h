#pragma once
// The recording overlay window ("recording_overlay"): created hidden at start-up without taking
// the focus, sized, placed on the screen under the pointer and shown for each dictation, hidden
// 300 ms after a hide unless shown again, and kept where the user dragged it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "overlay/overlay_geometry.h"

namespace fw {
class App;
}

namespace tivok {

// Grows with every show; a delayed hide only hides while it still has the value it saw.
inline std::atomic<uint64_t> OVERLAY_SESSION{0};

// The platform's side of the overlay window. Every call but exists() runs on the main thread.
class OverlayHost {
 public:
  virtual ~OverlayHost() = default;
  virtual fw::Result<std::vector<OverlayScreen>> screens() = 0;
  virtual std::optional<OverlayScreen> main_screen() = 0;
  // The pointer in global logical coordinates, top-left origin; none when it cannot be had.
  virtual std::optional<std::pair<int, int>> pointer() = 0;
  // Builds the hidden, undecorated, transparent, never focused window at (x, y), w x h points.
  virtual fw::Result<void> create(double x, double y, double w, double h) = 0;
  // Any thread.
  virtual bool exists() = 0;
  virtual fw::Result<void> set_size(double w, double h) = 0;
  virtual fw::Result<void> move(double x, double y) = 0;
  virtual fw::Result<void> show() = 0;
  virtual fw::Result<void> hide() = 0;
  virtual fw::Result<OverlaySize> size_points() = 0;
  // Main thread: cuts the window to the card the page draws (points inside the window) where no
  // compositing manager makes its clear parts clear; an empty rectangle keeps nothing.
  virtual fw::Result<void> set_shape(double x, double y, double w, double h, double radius) { return {}; }
};

// Managed state, registered by the start-up with a display.
struct OverlayWindow {
  std::shared_ptr<OverlayHost> host;
};

std::optional<OverlayPlace> calculate_overlay_position(fw::App& app, double width, double height);
void create_recording_overlay(fw::App& app);
// Main thread: "show-overlay" with the state, and the window sized, placed and shown when there
// is one.
void show_recording_overlay(fw::App& app, const std::string& state);
// Any thread: "hide-overlay" at once, the window 300 ms later unless shown again.
void hide_recording_overlay(fw::App& app);
// Unless the overlay style is none: shows the overlay for a few seconds with the notice `kind`
// ("micSilent", "editModelMissing"), sent to the page as "overlay-notice" before the show of
// "notice"; a later show keeps the overlay, a later hide ends the notice early.
void show_overlay_notice(fw::App& app, const std::string& kind);
// Unless the overlay style is none: advances the session counter and posts the show of `state`
// ("recording", "streaming", "transcribing", "processing") to the main thread.
void dispatch_overlay_show(fw::App& app, const std::string& state);
// Changes with every dispatched and every performed show.
inline uint64_t overlay_session() { return OVERLAY_SESSION.load(std::memory_order_acquire); }
// Any thread: posts the move of the existing window to the place for its current size.
void update_overlay_position(fw::App& app);
void save_overlay_dragged_position(fw::App& app, double cx, double cy, double w, double h);

// set_overlay_dragged_position and reset_overlay_position.
void register_overlay_commands(fw::App& app);

}  // namespace tivok
