/*
 * Pure arithmetic that turns device-pixel screens into logical frames and places the overlay in
 * them. A dragged place is kept as the window's centre in fractions of its screen, and
 * place_on_screen turns that back into a top-left corner, so it carries over to a screen of
 * another size. No state is held here.
 */
#include "overlay/overlay_geometry.h"

#include <algorithm>

namespace tivok {
namespace {

struct Frame {
  double left, top, width, height;
};
Frame logical(const OverlayScreen& s) { return {s.x / s.scale, s.y / s.scale, s.width / s.scale, s.height / s.scale}; }

}  // namespace

OverlaySize overlay_size_for(std::string_view state) {
  if (state == "streaming") return {400, 120};
  if (state == "notice") return {400, 50};
  return {256, 50};
}

std::optional<size_t> screen_under_point(const std::vector<OverlayScreen>& screens, int x, int y) {
  for (size_t i = 0; i < screens.size(); ++i) {
    const Frame f = logical(screens[i]);
    const int left = static_cast<int>(f.left), top = static_cast<int>(f.top);
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    if (x >= left && x < left + w && y >= top && y < top + h) return i;
  }
  return std::nullopt;
}

OverlayPlace place_on_screen(const OverlayScreen& screen, double w, double h, OverlayPosition position,
                             const std::optional<OverlayPoint>& custom) {
  const Frame f = logical(screen);
  if (custom) {
    // The centre becomes a corner and is then kept on screen: at fraction 0.01 of a 1920-point
    // screen starting at 0, a 256-point window gives 19.2 - 128 = -108.8, so 0. The max stops
    // clamp's upper bound from falling below its lower one when the window is wider than the
    // screen.
    const double x = std::clamp(f.left + custom->x * f.width - w / 2, f.left, f.left + std::max(f.width - w, 0.0));
    const double y = std::clamp(f.top + custom->y * f.height - h / 2, f.top, f.top + std::max(f.height - h, 0.0));
    return {x, y};
  }
  const double x = f.left + (f.width - w) / 2;
  if (position == OverlayPosition::Top) return {x, f.top + 46};
  return {x, (screen.work_y + screen.work_height) / screen.scale - h - 15};
}

std::optional<OverlayPoint> snapped_drop_point(const std::vector<OverlayScreen>& screens, double cx, double cy,
                                               double w, double h) {
  for (const OverlayScreen& s : screens) {
    const Frame f = logical(s);
    // Only a screen of positive size can pass, so the divisions by width and height below never
    // meet zero.
    if (!(cx >= f.left && cx < f.left + f.width && cy >= f.top && cy < f.top + f.height)) continue;
    double rx = cx - f.left, ry = cy - f.top;
    const double hw = std::min(w, 172.0) / 2, hh = h / 2;
    // With w = 256, hw is 86: a centre 100 points in leaves a gap of 14, under 28, so it moves to
    // 94.
    if (rx - hw < 28)
      rx = hw + 8;
    else if (f.width - (rx + hw) < 28)
      rx = f.width - hw - 8;
    if (ry - hh < 74)
      ry = hh + 46;
    else if (f.height - (ry + hh) < 43)
      ry = f.height - hh - 15;
    return OverlayPoint{std::clamp(rx / f.width, 0.0, 1.0), std::clamp(ry / f.height, 0.0, 1.0)};
  }
  return std::nullopt;
}

}  // namespace tivok
