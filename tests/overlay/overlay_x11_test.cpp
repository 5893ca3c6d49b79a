// The overlay as a real GTK/WebKitGTK window on a private desktop (Xvfb, openbox): created hidden
// without taking the focus, kept above on every workspace and out of the task bar, sized and
// placed per state on the screen, never activated by a show, hidden after its delay.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <regex>

#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/kv_store.h"
#include "overlay/gtk_overlay_host.h"
#include "overlay/recording_overlay.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "startup/desktop_session.h"
#include "startup/temp_dir.h"

namespace tivok {
namespace {

using startup_test::sh;

class OverlayOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start());
    setenv("DISPLAY", desktop.display.c_str(), 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(fw::gtk::init_display());
  }
  // Runs the main loop until `ready` holds.
  bool pump_until(const std::function<bool()>& ready) {
    return startup_test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return ready();
    });
  }
  std::string x(const std::string& command) { return sh("DISPLAY=" + desktop.display + " " + command + " 2>&1").second; }
  std::string geometry(const std::string& id) { return x("xwininfo -id " + id); }
  static int field(const std::string& info, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(name + ":\\s+(-?\\d+)"))) return -100000;
    return std::stoi(m[1]);
  }

  startup_test::Desktop desktop;
  startup_test::TempDir dir;
};

TEST_F(OverlayOnX11, APanelThatNeverTakesTheFocus) {
  fw::App app(fw::gtk::make_main_loop());
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  // A focused main window, as at start-up.
  fw::gtk::WindowOptions main;
  main.label = "main";
  main.title = "Main Window";
  main.url = "about:blank";
  main.width = 680;
  main.height = 570;
  ASSERT_TRUE(fw::gtk::open_web_window(main).ok());
  std::string main_id;
  ASSERT_TRUE(pump_until([&] {
    main_id = x("xdotool search --name '^Main Window$'");
    return !main_id.empty() && x("xdotool getactivewindow") == main_id;
  })) << "the main window never became active";

  app.manage(std::make_shared<OverlayWindow>(OverlayWindow{make_gtk_overlay_host("about:blank")}));
  create_recording_overlay(app);
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    id = x("xdotool search --name '^Recording$'");
    return !id.empty() && id.find('\n') == std::string::npos;
  }));
  EXPECT_NE(geometry(id).find("Map State: IsUnMapped"), std::string::npos) << "created hidden";
  EXPECT_EQ(x("xdotool getactivewindow"), main_id);

  int W = 0, H = 0;
  ASSERT_EQ(std::sscanf(x("xdotool getdisplaygeometry").c_str(), "%d %d", &W, &H), 2);
  show_recording_overlay(app, "streaming");
  ASSERT_TRUE(pump_until([&] {
    const std::string g = geometry(id);
    return g.find("IsViewable") != std::string::npos && field(g, "Width") == 400 && field(g, "Height") == 120 &&
           field(g, "Absolute upper-left Y") == H - 120 - 15;
  })) << geometry(id);
  std::string g = geometry(id);
  EXPECT_EQ(field(g, "Absolute upper-left X"), (W - 400) / 2) << "centred at the bottom";
  EXPECT_EQ(field(g, "Depth"), 32) << "an ARGB visual: transparent where the page draws nothing";
  const std::string props = x("xprop -id " + id);
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(props.find(state), std::string::npos) << state << " in " << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos);
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos);
  EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << "sticky: on every workspace";
  EXPECT_EQ(x("xdotool getactivewindow"), main_id) << "showing did not take the focus";
  // A picture of the desktop with the overlay, for a person to look at.
  sh("DISPLAY=" + desktop.display + " import -window root '" TIVOK_BINARY_DIR "/overlay-evidence.png'");

  // Another state: the pill, placed at the top once the setting says so.
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.overlay_position = OverlayPosition::Top; }).ok());
  show_recording_overlay(app, "recording");
  ASSERT_TRUE(pump_until([&] {
    g = geometry(id);
    return field(g, "Width") == 256 && field(g, "Height") == 50 && field(g, "Absolute upper-left Y") == 46;
  })) << geometry(id);
  EXPECT_EQ(field(g, "Absolute upper-left X"), (W - 256) / 2);
  EXPECT_EQ(x("xdotool getactivewindow"), main_id);

  hide_recording_overlay(app);
  ASSERT_TRUE(pump_until([&] { return geometry(id).find("IsUnMapped") != std::string::npos; }));
  EXPECT_EQ(x("xdotool getactivewindow"), main_id);
}

// Without a compositing manager (openbox alone) the clear parts of the window would show black:
// the window is cut to the card the page reports, to nothing while no card is shown, and given
// back whole where a compositing manager runs.
TEST_F(OverlayOnX11, WithoutACompositorTheWindowIsCutToItsCard) {
  ASSERT_FALSE(fw::gtk::screen_composited()) << "this desktop runs no compositing manager";
  fw::App app(fw::gtk::make_main_loop());
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  auto host = make_gtk_overlay_host("about:blank");
  app.manage(std::make_shared<OverlayWindow>(OverlayWindow{host}));
  create_recording_overlay(app);
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    id = x("xdotool search --name '^Recording$'");
    return !id.empty() && id.find('\n') == std::string::npos;
  }));
  show_recording_overlay(app, "recording");
  ASSERT_TRUE(pump_until([&] { return geometry(id).find("IsViewable") != std::string::npos; }));
  const auto shape = [&] { return x("xwininfo -shape -id " + id); };
  const auto bounding = [&] {
    std::smatch m;
    const std::string info = shape();
    if (!std::regex_search(info, m, std::regex("Window shape extents:\\s+(\\S+)"))) return std::string("?");
    return std::string(m[1]);
  };
  const std::string whole = bounding();
  ASSERT_TRUE(host->set_shape(8, 5, 240, 40, 20).ok());
  ASSERT_TRUE(pump_until([&] { return bounding() == "240x40+8+5"; })) << shape();
  EXPECT_NE(whole, bounding()) << "the whole window was kept before";
  // A picture of the cut pill over the desktop, for a person to look at.
  sh("DISPLAY=" + desktop.display + " import -window root '" TIVOK_BINARY_DIR "/overlay-shaped-evidence.png'");
  ASSERT_TRUE(host->set_shape(0, 0, 0, 0, 0).ok());
  ASSERT_TRUE(pump_until([&] { return bounding() == "0x0+0+0"; })) << shape();
  hide_recording_overlay(app);
}

// The rounded rectangle's rows: whole pixels, the corners cut along the arc, straight runs joined.
TEST(OverlayShape, RoundedRowsFollowTheCorners) {
  using Rows = std::vector<std::array<int, 4>>;
  EXPECT_EQ(fw::gtk::rounded_rows({0, 0, 0, 10, 4}), Rows{});
  EXPECT_EQ(fw::gtk::rounded_rows({2, 3, 10, 4, 0}), (Rows{{2, 3, 10, 4}})) << "no radius: one rectangle";
  const Rows pill = fw::gtk::rounded_rows({0, 0, 40, 20, 10});
  ASSERT_FALSE(pill.empty());
  int covered = 0;
  for (size_t i = 0; i < pill.size(); ++i) {
    const auto& r = pill[i];
    EXPECT_EQ(r[0] * 2 + r[2], 40) << "row " << i << " is centred";
    if (i > 0) EXPECT_EQ(pill[i - 1][1] + pill[i - 1][3], r[1]) << "rows follow one another";
    covered += r[3];
  }
  EXPECT_EQ(pill.front()[1], 0);
  EXPECT_EQ(covered, 20);
  EXPECT_GT(pill.front()[0], 4) << "the top row starts well inside the corner";
  EXPECT_EQ(pill[pill.size() / 2][2], 40) << "the middle rows are whole";
  // A radius larger than half the height is held to it.
  EXPECT_EQ(fw::gtk::rounded_rows({0, 0, 40, 20, 50}), pill);
}

}  // namespace
}  // namespace tivok
