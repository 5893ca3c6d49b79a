#pragma once
// Follow-ups of settings changes that have no layer of their own yet.
#include "fw/app.h"

namespace tivok {

// Places the overlay at its preset (top or bottom) unless the user dragged it (`overlay_custom`).
void update_overlay_position(fw::App& app);

}  // namespace tivok
