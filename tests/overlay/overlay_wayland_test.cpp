// The overlay as a real GTK/WebKitGTK window of a native Wayland client on a headless sway: a
// surface of the layer shell, not a window of the compositor's tree, that keeps the keyboard
// focus where it was (keys typed while it is shown reach the focused entry), drawn at the bottom
// or top centre of the output as the setting asks (read back from a screenshot).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <optional>
#include <thread>

#include "base/log.h"
#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/kv_store.h"
#include "overlay/gtk_overlay_host.h"
#include "overlay/recording_overlay.h"
#include "paste/x_session.h"
#include "platform/credentials.h"
#include "platform/key_synth.h"
#include "settings/store.h"
#include "startup/desktop_session.h"
#include "startup/temp_dir.h"
#include "support/sway.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

using tivok::test::Box;

// Where the page's pure red shows on the output; none when it does not.
std::optional<Box> red_box(const tivok::test::Picture& p) {
  return tivok::test::pixels_where(p, [](const uint8_t* c) { return c[0] >= 250 && c[1] <= 5 && c[2] <= 5; });
}

class OverlayOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sway.start()) << "sway did not start: " << sway.log();
    sway.enter();
    unsetenv("DISPLAY");
    setenv("GDK_BACKEND", "wayland", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(fw::gtk::init_display());
    if (std::getenv("TIVOK_TEST_LOG")) fw::log::add_console_output(fw::log::Level::Debug);
    // The seat has a keyboard only once the virtual keyboard exists; the entry's focus needs one.
    auto made = platform::make_wayland_key_synth();
    ASSERT_TRUE(made.ok()) << made.error();
    keys = std::move(*made);
    ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, {{"XDG_RUNTIME_DIR", sway.runtime_dir.string()},
                                                      {"WAYLAND_DISPLAY", sway.display},
                                                      {"GDK_BACKEND", "wayland"}}));
    ASSERT_TRUE(target.wait_line("focused")) << sway.log();
    // A page that paints the whole window red, so that a screenshot shows where the window is.
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><body style=\"margin:0;background:#ff0000\"></body></html>", "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
    fw::KvStore::flush_all();
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("GDK_BACKEND");
  }
  bool pump_until(const std::function<bool()>& ready) {
    return startup_test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return ready();
    });
  }
  std::optional<Box> drawn() {
    auto shot = sway.screenshot();
    if (!shot) return std::nullopt;
    return red_box(*shot);
  }

  tivok::test::SwaySession sway;
  startup_test::TempDir dir;
  std::unique_ptr<platform::KeySynth> keys;
  tivok::testing::PasteTarget target;
  httplib::Server server;
  int port = 0;
  std::thread serving;
};

TEST_F(OverlayOnWayland, ALayerPanelThatLeavesTheFocusWhereItIs) {
  fw::App app(fw::gtk::make_main_loop());
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  app.manage(std::make_shared<OverlayWindow>(
      OverlayWindow{make_gtk_overlay_host("http://127.0.0.1:" + std::to_string(port) + "/")}));
  create_recording_overlay(app);
  ASSERT_TRUE(fw::gtk::window_exists("recording_overlay"));

  // The output is 1024 x 768 (the session's configuration).
  show_recording_overlay(app, "streaming");
  std::optional<Box> box;
  const Box bottom{(1024 - 400) / 2, 768 - 120 - 15, 400, 120};
  ASSERT_TRUE(pump_until([&] { return (box = drawn()) && *box == bottom; }))
      << "drawn: " << (box ? *box : Box{}) << ", wanted " << bottom << "\n" << sway.log();
  const tivok::test::WindowTree shown = sway.windows();
  EXPECT_EQ(shown.focused, "Paste target");
  EXPECT_EQ(std::count(shown.names.begin(), shown.names.end(), "Recording"), 0)
      << "a layer surface, not a window the compositor tiles or focuses";
  // What the user types while the overlay is up goes to the entry.
  ASSERT_TRUE(keys->text("still here ✓").ok());
  EXPECT_TRUE(target.wait_text("still here ✓")) << "the entry holds '" << target.last_text << "'";
  EXPECT_FALSE(fw::gtk::start_dragging("recording_overlay").ok()) << "the compositor would not move it";

  // The pill at the top once the setting says so, the focus still the entry's.
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.overlay_position = OverlayPosition::Top; }).ok());
  show_recording_overlay(app, "recording");
  const Box top{(1024 - 256) / 2, 46, 256, 50};
  ASSERT_TRUE(pump_until([&] { return (box = drawn()) && *box == top; }))
      << "drawn: " << (box ? *box : Box{}) << ", wanted " << top;
  EXPECT_EQ(sway.windows().focused, "Paste target");
  auto at = fw::gtk::window_position("recording_overlay");
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(*at, (std::pair{top.x, top.y})) << "the position the interface reads back";

  hide_recording_overlay(app);
  ASSERT_TRUE(pump_until([&] { return !fw::gtk::window_visible("recording_overlay") && !drawn(); }));
  ASSERT_TRUE(keys->text("!").ok());
  EXPECT_TRUE(target.wait_text("still here ✓!"));

  // The next dictation's overlay: a new surface once hidden, drawn again.
  show_recording_overlay(app, "recording");
  ASSERT_TRUE(pump_until([&] { return (box = drawn()) && *box == top; }))
      << "drawn: " << (box ? *box : Box{}) << ", wanted " << top;
  EXPECT_EQ(sway.windows().focused, "Paste target");
}

}  // namespace
}  // namespace tivok
