#pragma once
// The recording overlay window ("recording_overlay").
namespace fw {
class App;
}

namespace tivok {

// Tells the overlay to hide ("hide-overlay"); the page hides itself after its fade.
void hide_recording_overlay(fw::App& app);

}  // namespace tivok
