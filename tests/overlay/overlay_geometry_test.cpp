// Where the overlay goes: the screen under the pointer, presets, a dragged point kept on its
// screen, and the snapping of a drop.
#include <gtest/gtest.h>

#include "overlay/overlay_geometry.h"

namespace tivok {
namespace {

// Two screens side by side: a 1920 x 1080 one at scale 1 with a 40-point panel at the bottom,
// and a 2880 x 1800 one (1440 x 900 points) at scale 2 to its right, 100 points lower.
const OverlayScreen kLeft{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1};
// The origin is in pixels as well: 3840, 200 at scale 2 is point 1920, 100, flush with the first
// screen's right edge. The work area ends at (200 + 1700) / 2 = 950 points.
const OverlayScreen kRight{3840, 200, 2880, 1800, 3840, 200, 2880, 1700, 2};

TEST(OverlayGeometry, SizesByState) {
  // An unknown state gets the small size too; only "streaming" is larger.
  for (const char* state : {"recording", "transcribing", "processing", "anything"}) {
    EXPECT_EQ(overlay_size_for(state).width, 256);
    EXPECT_EQ(overlay_size_for(state).height, 50);
  }
  EXPECT_EQ(overlay_size_for("streaming").width, 400);
  EXPECT_EQ(overlay_size_for("streaming").height, 120);
}

TEST(OverlayGeometry, TheScreenUnderThePointer) {
  const std::vector<OverlayScreen> screens = {kLeft, kRight};
  struct Case {
    int x, y;
    std::optional<size_t> screen;
  };
  // Left and top edges belong to a screen, right and bottom ones do not: the second covers x 1920
  // to 3359 and y 100 to 999. At 1920, 99 the pointer is past the first screen and still above the
  // second.
  const Case cases[] = {{0, 0, 0},     {1919, 1079, 0}, {1920, 100, 1}, {1920, 99, std::nullopt},
                        {3359, 999, 1}, {3360, 500, std::nullopt}, {-1, 0, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(screen_under_point(screens, c.x, c.y), c.screen);
  }
}

TEST(OverlayGeometry, PresetsAndDraggedPointsOnEitherScreen) {
  struct Case {
    const char* name;
    OverlayScreen screen;
    double w, h;
    OverlayPosition position;
    std::optional<OverlayPoint> custom;
    OverlayPlace expected;
  };
  // Presets centre the window: (1920 - 256) / 2 = 832. Bottom counts from the work area, 1040 - 15
  // - 50 = 975. A dragged point is the window's centre as a fraction of the whole screen: 0.99 *
  // 1920 - 128 = 1772.8 is clamped to 1920 - 256 = 1664, and y to 1080 - 50 = 1030, over the
  // panel.
  const Case cases[] = {
      {"top, first screen", kLeft, 256, 50, OverlayPosition::Top, std::nullopt, {832, 46}},
      {"bottom: 15 above the work area", kLeft, 256, 50, OverlayPosition::Bottom, std::nullopt, {832, 975}},
      {"top, second screen", kRight, 256, 50, OverlayPosition::Top, std::nullopt, {1920 + 592, 146}},
      {"bottom, second screen", kRight, 400, 120, OverlayPosition::Bottom, std::nullopt, {1920 + 520, 815}},
      {"dragged to the middle", kLeft, 256, 50, OverlayPosition::Top, OverlayPoint{0.5, 0.5}, {832, 515}},
      {"dragged near the right edge: clamped", kLeft, 256, 50, OverlayPosition::Top, OverlayPoint{0.99, 0.99},
       {1664, 1030}},
      {"the same after growing to 400 x 120", kLeft, 400, 120, OverlayPosition::Top, OverlayPoint{0.99, 0.99},
       {1520, 960}},
      {"dragged to the corner of the second screen", kRight, 400, 120, OverlayPosition::Bottom, OverlayPoint{0, 0},
       {1920, 100}},
      {"a window wider than the screen stays at its left edge", OverlayScreen{0, 0, 300, 200, 0, 0, 300, 200, 1}, 400,
       120, OverlayPosition::Top, OverlayPoint{0.9, 0.9}, {0, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_on_screen(c.screen, c.w, c.h, c.position, c.custom), c.expected);
  }
}

TEST(OverlayGeometry, ADropIsStoredSnappedToTheEdges) {
  const std::vector<OverlayScreen> screens = {kLeft, kRight};
  struct Case {
    const char* name;
    double cx, cy, w, h;
    std::optional<OverlayPoint> expected;
  };
  // `cx` and `cy` are the window's centre in points across both screens; the result is a fraction
  // of the screen it lies on, so 1920 + 720 gives 720 / 1440 = 0.5. Near the bottom, the centre
  // moves to 1080 - 25 - 15 = 1040, measured from the screen's edge and not the work area's.
  const Case cases[] = {
      // Left edge 10 points from the screen's side: stored 8 from it.
      {"near the left edge", 10 + 86, 540, 172, 50, OverlayPoint{(86.0 + 8) / 1920, 0.5}},
      {"a wider pill snaps as if 172 wide", 10 + 86, 540, 300, 50, OverlayPoint{(86.0 + 8) / 1920, 0.5}},
      // The pill is snapped as if it were 172 wide: half 86.
      {"top 50 below the top edge", 960, 50 + 25, 256, 50, OverlayPoint{0.5, (25.0 + 46) / 1080}},
      {"the middle stays", 900, 600, 256, 50, OverlayPoint{900.0 / 1920, 600.0 / 1080}},
      {"near the right edge", 1900, 540, 172, 50, OverlayPoint{(1920.0 - 86 - 8) / 1920, 0.5}},
      {"near the bottom", 960, 1060, 256, 50, OverlayPoint{0.5, (1080.0 - 25 - 15) / 1080}},
      {"on the second screen", 1920 + 720, 100 + 450, 400, 120, OverlayPoint{0.5, 0.5}},
      {"outside every screen", 5000, 5000, 256, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = snapped_drop_point(screens, c.cx, c.cy, c.w, c.h);
    // An assertion, since the lines below dereference both values; once it holds, an empty `p`
    // means that none was expected.
    ASSERT_EQ(p.has_value(), c.expected.has_value());
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->x, c.expected->x);
    EXPECT_DOUBLE_EQ(p->y, c.expected->y);
  }
}

}  // namespace
}  // namespace tivok
