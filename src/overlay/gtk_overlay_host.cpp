/*
 * Implements the overlay host on top of the GTK window functions. The object keeps only the page
 * address and the token; the window itself is reached by its fixed label in every call. Creation
 * leaves it hidden, so it appears only after a separate call to show it.
 */
#include "overlay/gtk_overlay_host.h"

#include <cmath>

#include "fw/gtk.h"

namespace tivok {
namespace {

// The microphone levels are emitted to this same string, so the two must change together.
constexpr const char* kLabel = "recording_overlay";

// At scale 2, a monitor of 1920 by 1080 logical units becomes 3840 by 2160 pixels.
OverlayScreen screen_of(const fw::gtk::Monitor& m) {
  // GDK gives logical units; the placement takes device pixels and the scale.
  const double s = m.scale;
  return {m.x * s, m.y * s, m.width * s, m.height * s, m.work_x * s, m.work_y * s, m.work_width * s,
          m.work_height * s, s};
}

// Rounds to the nearest whole number, halves away from zero: 10.5 becomes 11 and -10.5 becomes
// -11. A plain cast would cut toward zero instead.
int round_px(double v) { return static_cast<int>(std::lround(v)); }

class GtkOverlayHost final : public OverlayHost {
 public:
  GtkOverlayHost(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  fw::Result<std::vector<OverlayScreen>> screens() override {
    auto list = fw::gtk::monitors();
    // A successful result therefore holds at least one screen.
    if (list.empty()) return fw::err("no monitor");
    std::vector<OverlayScreen> out;
    for (const auto& m : list) out.push_back(screen_of(m));
    return out;
  }

  // Empty when no monitor is marked primary, which callers must expect even if screens() succeeds.
  std::optional<OverlayScreen> main_screen() override {
    for (const auto& m : fw::gtk::monitors())
      if (m.primary) return screen_of(m);
    return std::nullopt;
  }

  std::optional<std::pair<int, int>> pointer() override { return fw::gtk::pointer_position(); }

  fw::Result<void> create(double x, double y, double w, double h) override {
    fw::gtk::WindowOptions o;
    o.label = kLabel;
    o.title = "Recording";
    o.url = url_;
    o.width = round_px(w);
    o.height = round_px(h);
    o.visible = false;
    o.resizable = true;  // sized by the application; an undecorated window offers no handles
    o.decorations = false;
    o.transparent = true;
    o.floating_panel = true;
    o.position = std::pair{round_px(x), round_px(y)};
    o.private_session = true;  // its cookie carries the overlay's own token, not the main window's
    if (!token_.empty()) o.start_cookie = std::pair<std::string, std::string>{"tivok_token", token_};
    return fw::gtk::open_web_window(o);
  }

  // Asks the toolkit each time instead of remembering that create() ran.
  bool exists() override { return fw::gtk::window_exists(kLabel); }

  fw::Result<void> set_size(double w, double h) override { return fw::gtk::resize_window(kLabel, round_px(w), round_px(h)); }
  fw::Result<void> move(double x, double y) override { return fw::gtk::move_window(kLabel, round_px(x), round_px(y)); }
  // Reports success whatever happens, as does hide(); resizing, moving and shaping pass on the
  // result they get.
  fw::Result<void> show() override {
    fw::gtk::show_window(kLabel);
    return {};
  }
  fw::Result<void> hide() override {
    fw::gtk::hide_window(kLabel);
    return {};
  }
  fw::Result<void> set_shape(double x, double y, double w, double h, double radius) override {
    return fw::gtk::shape_window(kLabel, {x, y, w, h, radius});
  }
  fw::Result<OverlaySize> size_points() override {
    // An error here returns from the method at once, so the size below is read only after a
    // successful query.
    FW_TRY_ASSIGN(auto size, fw::gtk::window_size(kLabel));
    return OverlaySize{double(size.first), double(size.second)};
  }

 private:
  std::string url_;
  std::string token_;
};

}  // namespace

std::shared_ptr<OverlayHost> make_gtk_overlay_host(std::string page_url, std::string token) {
  return std::make_shared<GtkOverlayHost>(std::move(page_url), std::move(token));
}

}  // namespace tivok
