// The overlay window's life on a scripted host: created hidden on the pointer's screen, sized and
// placed per state, hidden late unless shown again, moved by the position commands.
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/log.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "overlay/fake_overlay_host.h"
#include "overlay/mic_level.h"
#include "overlay/recording_overlay.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

// Drives the overlay's functions and commands against a scripted host, so sizes, places and
// visibility can be checked without a real window. The fixture shares one host object with the
// app, sets screens and pointer on it, and reads the outcome back from it. Events and log lines
// are gathered under one mutex, because a delayed hide logs from another thread. Work queued for
// the main loop runs only when a test drains it. The last test uses an app with no host at all and
// checks only which events a late subscriber is sent.
const OverlayScreen kLeft{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1};
// Scale 2 halves these pixels to points: the screen starts at x 1920, y 100, directly beside the
// first one, and its work area is 1440 x 850. The places expected in the tests are in points.
const OverlayScreen kRight{3840, 200, 2880, 1800, 3840, 200, 2880, 1700, 2};

class OverlayWindowTest : public ::testing::Test {
 protected:
  // The overlay is managed here but not created: each test first sets its screens and pointer,
  // then calls create_recording_overlay.
  void SetUp() override {
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    register_overlay_commands(app);
    host->screen_list = {kLeft, kRight};
    app.manage(std::make_shared<OverlayWindow>(OverlayWindow{host}));
    // Listening as the main window shows that live overlay events are not limited to the overlay's
    // own page. Each is kept as its name plus its JSON payload, which is why the strings compared
    // later contain quotes.
    app.events().subscribe_window("main", [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.push_back(name + (payload.is_null() ? "" : " " + payload.dump()));
      cv.notify_all();
    });
    log_id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(mu);
      lines.emplace_back(r.message);
      cv.notify_all();
    });
  }
  // The log output captures this, so it has to be removed before the fixture's members are
  // destroyed.
  void TearDown() override { fw::log::remove_output(log_id); }

  // Posts a quit behind the work already queued, so run returns once that work is done. It does
  // not wait for work posted later, such as a hide still in its delay.
  void drain() {
    app.run_on_main_thread([this] { app.main_loop().quit(0); });
    app.main_loop().run();
  }
  // Calls a command as the overlay page would; a refused call shows as ok being false in the
  // answer.
  fw::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return app.commands().call(app, name, std::move(args), "recording_overlay");
  }
  // Loads the settings anew on each call, so a check after a command sees what that command
  // stored.
  AppSettings settings() { return load_settings(app); }

  // Declared ahead of app, so the folder outlives the app whose settings store lies in it.
  test::TempDir dir;
  fw::App app;
  std::shared_ptr<test::FakeOverlayHost> host = std::make_shared<test::FakeOverlayHost>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events, lines;
  int log_id = 0;
};

TEST_F(OverlayWindowTest, CreatedHiddenAtThePillSizeOnThePointersScreen) {
  // In points, x 2000 lies within 1920 to 3360, the second screen. Taken as pixels it would fall
  // in the gap between 1920 and 3840, on no screen.
  host->pointer_at = std::pair{2000, 300};  // on the right screen
  create_recording_overlay(app);
  ASSERT_TRUE(host->created);
  EXPECT_FALSE(host->visible);
  EXPECT_EQ(host->size.width, 256);
  EXPECT_EQ(host->size.height, 50);
  // The work area ends at 100 + 850 = 950 points, so y is 950 - 15 - 50 = 885; x adds (1440 - 256)
  // / 2 = 592 to the screen's left edge.
  EXPECT_EQ(host->pos, (OverlayPlace{1920 + 592, 885})) << "centred, 15 points above the work area";
}

TEST_F(OverlayWindowTest, NoScreenMeansNoOverlayAndEveryLaterCallDoesNothing) {
  host->screen_list.clear();
  create_recording_overlay(app);
  EXPECT_FALSE(host->created);
  show_recording_overlay(app, "recording");
  hide_recording_overlay(app);
  update_overlay_position(app);
  drain();
  // The empty log shows that none of the three calls reached the host, while the events go out
  // regardless of whether a window exists.
  EXPECT_TRUE(host->log.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"show-overlay \"recording\"", "hide-overlay"})) << "the page still hears them";
  // The commands still store their settings.
  EXPECT_TRUE(call("reset_overlay_position").ok);
}

TEST_F(OverlayWindowTest, ShowSizesAndPlacesPerStateAndFollowsThePointer) {
  create_recording_overlay(app);
  ASSERT_TRUE(host->created);
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.overlay_position = OverlayPosition::Top; }).ok());
  host->pointer_at = std::pair{100, 100};
  const uint64_t session = OVERLAY_SESSION.load();
  show_recording_overlay(app, "streaming");
  // Compared with the value read just before, since the counter is global and shows in other tests
  // move it too.
  EXPECT_EQ(OVERLAY_SESSION.load(), session + 1);
  EXPECT_TRUE(host->visible);
  EXPECT_EQ(host->size.width, 400);
  EXPECT_EQ(host->size.height, 120);
  // The top preset sits 46 points below the screen's top edge, and x is (1920 - 400) / 2 = 760.
  EXPECT_EQ(host->pos, (OverlayPlace{760, 46}));
  host->pointer_at = std::pair{3000, 500};
  show_recording_overlay(app, "transcribing");
  EXPECT_EQ(host->size.width, 256);
  // The same 46 points are added to this screen's own top, 200 / 2 = 100.
  EXPECT_EQ(host->pos, (OverlayPlace{1920 + 592, 146}));
  // Without a pointer: the main screen.
  host->pointer_at.reset();
  show_recording_overlay(app, "recording");
  EXPECT_EQ(host->pos, (OverlayPlace{832, 46}));
  EXPECT_EQ(events, (std::vector<std::string>{"show-overlay \"streaming\"", "show-overlay \"transcribing\"",
                                              "show-overlay \"recording\""}));
}

TEST_F(OverlayWindowTest, AHideOfAnEarlierDictationDoesNotHideTheNextShow) {
  create_recording_overlay(app);
  show_recording_overlay(app, "recording");
  hide_recording_overlay(app);  // the first dictation ends
  show_recording_overlay(app, "recording");  // the second starts within 300 ms
  {
    // The stale hide is found out on another thread, as this one blocks here without running the
    // main loop. The text must equal the logged message exactly, because nothing else ends the
    // wait.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return std::count(lines.begin(), lines.end(),
                        "Skipping stale overlay hide: a newer session is showing the overlay") > 0;
    });
  }
  drain();
  EXPECT_TRUE(host->visible);
  // Read after the drain, so that a hide queued for the main loop would already have reached the
  // host and been counted.
  EXPECT_EQ(std::count(host->log.begin(), host->log.end(), "hide"), 0);

  // A hide with no show after it hides the window once its delay is over.
  hide_recording_overlay(app);
  // Each pass drains the main loop so the hide can reach the host once its delay is over; the flag
  // is then read under the host's own lock.
  for (;;) {
    drain();
    {
      std::lock_guard lock(host->mu);
      if (!host->visible) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the hide is 300 ms away
  }
  // Both hides told the page at once, the skipped one included: going stale only spares the
  // window.
  EXPECT_EQ(std::count(events.begin(), events.end(), "hide-overlay"), 2);
}

TEST_F(OverlayWindowTest, DroppedPositionIsStoredSnappedAndResetMovesBack) {
  create_recording_overlay(app);
  show_recording_overlay(app, "recording");
  // Dropped with its left edge 10 points from the side, in the middle of the height.
  auto a = call("set_overlay_dragged_position", {{"centerX", 10 + 86}, {"centerY", 540}, {"width", 172}, {"height", 50}});
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_TRUE(settings().overlay_custom.has_value());
  // The left edge at 96 - 86 = 10 is snapped to 8, which moves the centre to 8 + 86 = 94. Both
  // values are stored as fractions of the full screen, not the work area: 540 / 1080 is 0.5.
  EXPECT_DOUBLE_EQ(settings().overlay_custom->x, 94.0 / 1920);
  EXPECT_DOUBLE_EQ(settings().overlay_custom->y, 0.5);
  drain();
  // Centring 256 points on 94 would give x = -34, which is held to 0; y is 540 - 25 = 515.
  EXPECT_EQ(host->pos, (OverlayPlace{0, 515})) << "the 256-point window kept on the screen";

  // Outside every screen: nothing stored.
  ASSERT_TRUE(call("set_overlay_dragged_position", {{"centerX", -500}, {"centerY", 5}, {"width", 172}, {"height", 50}}).ok);
  EXPECT_DOUBLE_EQ(settings().overlay_custom->x, 94.0 / 1920);
  // A missing or non-numeric argument is refused and stores nothing.
  EXPECT_FALSE(call("set_overlay_dragged_position", {{"centerX", 900}, {"centerY", 500}, {"width", 172}}).ok);
  EXPECT_FALSE(
      call("set_overlay_dragged_position", {{"centerX", "900"}, {"centerY", 500}, {"width", 172}, {"height", 50}}).ok);
  EXPECT_DOUBLE_EQ(settings().overlay_custom->x, 94.0 / 1920);

  ASSERT_TRUE(call("reset_overlay_position").ok);
  EXPECT_FALSE(settings().overlay_custom.has_value());
  drain();
  EXPECT_EQ(host->pos, (OverlayPlace{832, 975})) << "back at the bottom preset at once";

  // A failed size query places a 256 x 50 window.
  host->fail_size_query = true;
  // Cleared so that the place checked next can only come from this update, not from the reset
  // before it.
  host->pos = {};
  update_overlay_position(app);
  drain();
  EXPECT_EQ(host->pos, (OverlayPlace{832, 975}));
}

// An overlay page that connects late (its first load racing the first dictation, or a reload) is
// sent the show still standing, and the readiness of its recording; after a hide, nothing.
TEST(OverlayPageTest, ALateConnectionIsSentTheShowStillStanding) {
  enum Op { ShowRecording, ShowStreaming, ShowTranscribing, Ready, Hide };
  // A ready belongs to the show before it: a new show or a hide discards it, so ShowRecording,
  // Ready, ShowTranscribing resends only the last show.
  const struct {
    std::vector<Op> ops;
    std::vector<std::string> resent;
  } cases[] = {
      {{}, {}},
      {{ShowRecording}, {"show-overlay \"recording\""}},
      {{ShowStreaming, Ready}, {"show-overlay \"streaming\"", "recording-ready"}},
      {{ShowRecording, Ready, ShowTranscribing}, {"show-overlay \"transcribing\""}},
      {{ShowRecording, Ready, Hide}, {}},
      {{ShowRecording, Ready, Hide, ShowRecording}, {"show-overlay \"recording\""}},
      {{ShowRecording, Ready, ShowRecording}, {"show-overlay \"recording\""}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    fw::App app;
    register_overlay_commands(app);
    std::vector<std::string> early;
    // Subscribed while no show is standing, so it is sent nothing on connecting and then hears
    // each step live.
    app.events().subscribe_window("recording_overlay", [&](const std::string& name, const nlohmann::json& payload) {
      early.push_back(name);
    });
    for (Op op : cases[i].ops) {
      if (op == ShowRecording) show_recording_overlay(app, "recording");
      if (op == ShowStreaming) show_recording_overlay(app, "streaming");
      if (op == ShowTranscribing) show_recording_overlay(app, "transcribing");
      if (op == Ready) emit_recording_ready(app);
      if (op == Hide) hide_recording_overlay(app);
    }
    EXPECT_EQ(early.size(), cases[i].ops.size()) << "case " << i << ": each step went out once, as it happened";
    std::vector<std::string> late, main_window;
    app.events().subscribe_window("main", [&](const std::string& name, const nlohmann::json&) { main_window.push_back(name); });
    // Subscribing is itself what triggers the resend, and it is complete when the call returns, so
    // the checks need no main loop.
    app.events().subscribe_window("recording_overlay", [&](const std::string& name, const nlohmann::json& payload) {
      late.push_back(name + (payload.is_null() ? "" : " " + payload.dump()));
    });
    EXPECT_EQ(late, cases[i].resent) << "case " << i;
    EXPECT_TRUE(main_window.empty()) << "case " << i << ": only the overlay is sent it again";
    // The resend goes to the window's label rather than to the new subscriber alone, so the
    // earlier listener hears it a second time.
    EXPECT_EQ(early.size(), cases[i].ops.size() + cases[i].resent.size()) << "case " << i;
  }
}

}  // namespace
}  // namespace tivok
