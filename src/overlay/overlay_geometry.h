#pragma once
// Where the overlay goes: the screen under the pointer, the preset or dragged place on it, and
// the snapped position stored after a drag. Screens come as the platform lists them: position,
// size and work area in device pixels, and a scale factor.
#include <optional>
#include <string_view>
#include <vector>

#include "settings/app_settings.h"

namespace tivok {

struct OverlayScreen {
  double x = 0, y = 0, width = 0, height = 0;  // device pixels
  double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1;
};

struct OverlayPlace {
  double x = 0, y = 0;
  bool operator==(const OverlayPlace&) const = default;
};

struct OverlaySize {
  double width = 0, height = 0;
};
// "streaming" 400 x 120, every other state 256 x 50.
OverlaySize overlay_size_for(std::string_view state);

// The first screen whose truncated logical frame holds the point (left and top inclusive).
std::optional<size_t> screen_under_point(const std::vector<OverlayScreen>& screens, int x, int y);

// The top-left corner of a w x h window on `screen`: the dragged point clamped onto the screen,
// else centred 46 points below the top, or 15 points above the work area's bottom.
OverlayPlace place_on_screen(const OverlayScreen& screen, double w, double h, OverlayPosition position,
                             const std::optional<OverlayPoint>& custom);

// The dragged centre as fractions of the screen it was dropped on, snapped to the edges; none
// when no screen holds the centre.
std::optional<OverlayPoint> snapped_drop_point(const std::vector<OverlayScreen>& screens, double cx, double cy,
                                               double w, double h);

}  // namespace tivok
