#pragma once
// The recording overlay window ("recording_overlay").
#include <cstdint>
#include <string>

namespace fw {
class App;
}

namespace tivok {

// Tells the overlay to hide ("hide-overlay"); the page hides itself after its fade.
void hide_recording_overlay(fw::App& app);

// Unless the overlay style is none: advances the overlay session counter and posts the show in
// `state` ("recording", "streaming", "transcribing", "processing") to the main thread, which
// sends "show-overlay" with the state.
void dispatch_overlay_show(fw::App& app, const std::string& state);

// The overlay session counter: how many shows were dispatched so far.
uint64_t overlay_session();

// Main-thread job: "recording-ready" to the overlay window.
void emit_recording_ready(fw::App& app);

}  // namespace tivok
