#include "overlay/recording_overlay.h"

#include "fw/app.h"

namespace tivok {

void hide_recording_overlay(fw::App& app) { app.events().emit_to("recording_overlay", "hide-overlay", nullptr); }

}  // namespace tivok
