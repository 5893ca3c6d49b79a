/*
 * Drives the overlay window through OverlayHost and tells its page what to draw. Window work runs
 * on the main thread; the delays run on detached threads that post back to it. OVERLAY_SESSION
 * ties the two together: each show advances it, and a delayed hide acts only if the value it read
 * is still current. Positions are worked out afresh from the pointer's screen and the stored
 * settings, so a drag or a reset only has to change the settings and ask for a move.
 */
#include "overlay/recording_overlay.h"

#include <chrono>
#include <future>
#include <thread>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "overlay/overlay_page.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("overlay");
using Clock = std::chrono::steady_clock;
// How long a notice stays on screen.
constexpr auto kNoticeShown = std::chrono::milliseconds(3500);

std::shared_ptr<OverlayHost> host_of(fw::App& app) {
  auto w = app.try_state<OverlayWindow>();
  if (!w || !w->host) return nullptr;
  return w->host;
}

// Falls back to the main screen when the pointer is not known, the screens cannot be listed, or
// the point lies on none of them.
std::optional<OverlayScreen> screen_for_pointer(OverlayHost& host) {
  if (auto p = host.pointer()) {
    if (auto list = host.screens(); list)
      if (auto i = screen_under_point(*list, p->first, p->second)) return (*list)[*i];
  }
  return host.main_screen();
}

long long micros_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

}  // namespace

// Uses the size passed in, not the window's own, so a caller can place a size it has only just
// requested. Gives none without a host or a screen.
std::optional<OverlayPlace> calculate_overlay_position(fw::App& app, double width, double height) {
  auto host = host_of(app);
  if (!host) return std::nullopt;
  auto screen = screen_for_pointer(*host);
  if (!screen) return std::nullopt;
  const AppSettings s = load_settings_without_keys(app);
  return place_on_screen(*screen, width, height, s.overlay_position, s.overlay_custom);
}

void create_recording_overlay(fw::App& app) {
  auto host = host_of(app);
  if (!host) return;
  auto at = calculate_overlay_position(app, 256, 50);
  if (!at) return;  // no screen: no overlay
  if (auto r = host->create(at->x, at->y, 256, 50); !r) {
    fw::log::error(kLog, "Failed to create recording overlay panel: {}", r.error());
    return;
  }
  fw::log::info(kLog, "Recording overlay created at ({}, {}), hidden", at->x, at->y);
}

void show_recording_overlay(fw::App& app, const std::string& state) {
  // Advanced before any window work, so a hide still waiting out its delay is already stale. This
  // also happens when there is no window and only the event is sent.
  OVERLAY_SESSION.fetch_add(1, std::memory_order_acq_rel);
  auto host = host_of(app);
  if (!host || !host->exists()) {
    emit_overlay_show(app, state);
    return;
  }
  const OverlaySize size = overlay_size_for(state);
  auto t = Clock::now();
  (void)host->set_size(size.width, size.height);
  const long long set_size = micros_since(t);
  t = Clock::now();
  // The place depends on the size: centring 400 points instead of 256 moves the left edge 72
  // points further left.
  auto at = calculate_overlay_position(app, size.width, size.height);
  const long long pos_calc = micros_since(t);
  long long set_pos = 0;
  // Without a place the window stays where it was and is still shown.
  if (at) {
    t = Clock::now();
    (void)host->move(at->x, at->y);
    set_pos = micros_since(t);
  }
  t = Clock::now();
  (void)host->show();
  const long long show = micros_since(t);
  fw::log::debug(kLog, "overlay '{}': set_size={}us pos_calc={}us set_pos={}us show={}us", state, set_size, pos_calc,
                 set_pos, show);
  emit_overlay_show(app, state);
}

void show_overlay_notice(fw::App& app, const std::string& kind) {
  if (load_settings_without_keys(app).overlay_style == OverlayStyle::None) return;
  OVERLAY_SESSION.fetch_add(1, std::memory_order_acq_rel);
  app.emit("overlay-notice", kind);
  app.run_on_main_thread([&app] {
    show_recording_overlay(app, "notice");
    // Read after the show, because the show advances the counter itself. From 7, the notice makes
    // it 8 and the show 9, so the timer must compare with 9; a dictation that starts meanwhile
    // changes it and keeps the overlay up.
    const uint64_t session = OVERLAY_SESSION.load();
    std::thread([&app, loop = app.main_loop_handle(), session] {
      std::this_thread::sleep_for(kNoticeShown);
      auto main_loop = loop.lock();
      if (!main_loop) return;  // the application has gone
      main_loop->post([&app, session] {
        // This hide adds its own 300 ms, so the window goes about 3.8 s after the notice was
        // shown.
        if (OVERLAY_SESSION.load() == session) hide_recording_overlay(app);
      });
    }).detach();
  });
}

void dispatch_overlay_show(fw::App& app, const std::string& state) {
  if (load_settings_without_keys(app).overlay_style == OverlayStyle::None) return;
  // Advanced here as well as in the show itself, so a pending hide sees this show while it is
  // still queued for the main thread.
  OVERLAY_SESSION.fetch_add(1, std::memory_order_acq_rel);
  app.run_on_main_thread([&app, state] { show_recording_overlay(app, state); });
}

void hide_recording_overlay(fw::App& app) {
  emit_overlay_hide(app);
  auto host = host_of(app);
  if (!host || !host->exists()) return;
  // Example: the hide reads 12, a dispatched show makes it 13 after 100 ms, and at 300 ms the
  // thread finds 13 and leaves the window alone. Two hides with no show between them read the same
  // value, and both go through.
  const uint64_t session = OVERLAY_SESSION.load();
  // The wait is on its own thread so the caller is not held up. The thread owns a share of the
  // host, which therefore outlives the delay, and it reaches the main loop only through a handle
  // it must lock first.
  std::thread([loop = app.main_loop_handle(), host, session] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (OVERLAY_SESSION.load() != session) {
      fw::log::debug(kLog, "Skipping stale overlay hide: a newer session is showing the overlay");
      return;
    }
    auto main_loop = loop.lock();
    if (!main_loop) return;  // the application has gone
    // Checked again where the show runs: a show queued before this hide still wins.
    main_loop->post([host, session] {
      if (OVERLAY_SESSION.load() != session) {
        fw::log::debug(kLog, "Skipping stale overlay hide: a newer session is showing the overlay");
        return;
      }
      (void)host->hide();
    });
  }).detach();
}

void update_overlay_position(fw::App& app) {
  app.run_on_main_thread([&app] {
    auto host = host_of(app);
    if (!host || !host->exists()) return;
    auto size = host->size_points();
    // When the window cannot tell its size, the compact size stands in for it.
    const OverlaySize s = size ? *size : OverlaySize{256, 50};
    if (auto at = calculate_overlay_position(app, s.width, s.height)) (void)host->move(at->x, at->y);
  });
}

void save_overlay_dragged_position(fw::App& app, double cx, double cy, double w, double h) {
  auto host = host_of(app);
  if (!host) return;
  auto screens = host->screens();
  if (!screens) return;
  // The centre must be in the same logical points as the screen frames. A drop outside all of them
  // stores nothing and leaves the window where it is.
  auto point = snapped_drop_point(*screens, cx, cy, w, h);
  if (!point) return;
  if (auto r = settings_backend(&app).update([&](AppSettings& s) { s.overlay_custom = *point; }); !r.ok())
    fw::log::warn(kLog, "Failed to store the overlay position: {}", r.error());
  // Runs even if storing failed: the window then moves to the place the settings still give, not
  // the one it was dropped at.
  update_overlay_position(app);
}

void register_overlay_commands(fw::App& app) {
  watch_overlay_page(app);
  using Mode = fw::CommandRegistry::Mode;
  // The screens are the main thread's: the work is posted there and the answer waits for it.
  app.commands().add("set_overlay_dragged_position", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    const double cx = call.arg<double>("centerX"), cy = call.arg<double>("centerY");
    const double w = call.arg<double>("width"), h = call.arg<double>("height");
    fw::App& app = call.app();
    // On the main thread the work must run directly: waiting there for a posted task would block
    // the very loop that has to run it.
    if (app.main_loop().on_main_thread()) {
      save_overlay_dragged_position(app, cx, cy, w, h);
      return nlohmann::json(nullptr);
    }
    // Shared between this call and the posted task, so the promise lives until both have finished
    // with it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.run_on_main_thread([&app, cx, cy, w, h, done] {
      save_overlay_dragged_position(app, cx, cy, w, h);
      done->set_value();
    });
    finished.wait();
    return nlohmann::json(nullptr);
  });
  // The card's rectangle, from the overlay page whenever it changes: the window is cut to it where
  // no compositing manager runs (else its clear parts would show black).
  app.commands().add("set_overlay_shape", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    const double x = call.arg<double>("x"), y = call.arg<double>("y");
    const double w = call.arg<double>("width"), h = call.arg<double>("height"), radius = call.arg<double>("radius");
    fw::App& app = call.app();
    auto shape = [&app, x, y, w, h, radius] {
      if (auto host = host_of(app); host && host->exists())
        if (auto r = host->set_shape(x, y, w, h, radius); !r) fw::log::debug(kLog, "overlay shape: {}", r.error());
    };
    // Same rule as for the dragged position: run directly on the main thread, otherwise post and
    // wait.
    if (app.main_loop().on_main_thread()) {
      shape();
      return nlohmann::json(nullptr);
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.run_on_main_thread([shape, done] {
      shape();
      done->set_value();
    });
    finished.wait();
    return nlohmann::json(nullptr);
  });
  app.commands().add("reset_overlay_position", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    auto r = settings_backend(&call.app()).update([](AppSettings& s) { s.overlay_custom.reset(); });
    // If the settings cannot be changed, the caller gets the error and the window is not moved.
    // Otherwise the preset position applies again, and the move is posted without waiting for it.
    if (!r.ok()) return fw::err("{}", r.error());
    update_overlay_position(call.app());
    return nlohmann::json(nullptr);
  });
}

}  // namespace tivok
