#pragma once
// Follow-ups of settings changes: the overlay's place is the overlay window's own work.
#include "fw/app.h"
#include "overlay/recording_overlay.h"

namespace tivok {

// Places the overlay at its preset (top or bottom) unless the user dragged it (`overlay_custom`).
void update_overlay_position(fw::App& app);

}  // namespace tivok
