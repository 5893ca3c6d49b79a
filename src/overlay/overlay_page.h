#pragma once
// What the overlay's page has been told to show. A page that connects after the events went out
// (its first load racing the first dictation, or a reload) is sent them again when its event
// stream opens.
#include <mutex>
#include <string>

namespace fw {
class App;
}

namespace tivok {

// Managed state. Each change is recorded and emitted under one lock, so a resend can never
// deliver an older state after a newer one.
class OverlayPage {
 public:
  // "show-overlay" to every window with the state.
  void show(fw::App& app, const std::string& state);
  // "hide-overlay" to every window.
  void hide(fw::App& app);
  // "recording-ready" to the overlay.
  void ready(fw::App& app);
  // To the overlay's windows: the show still standing and whether its recording is ready.
  void resend(fw::App& app);

 private:
  std::mutex mu_;
  bool shown_ = false;
  bool ready_ = false;
  std::string state_;
};

// Manages an `OverlayPage` and resends it to every overlay window that connects.
void watch_overlay_page(fw::App& app);

// The events through the managed page when there is one, plain events otherwise.
void emit_overlay_show(fw::App& app, const std::string& state);
void emit_overlay_hide(fw::App& app);
void emit_overlay_ready(fw::App& app);

}  // namespace tivok
