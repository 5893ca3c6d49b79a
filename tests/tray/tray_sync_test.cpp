// The tray synchronisation: requests from any thread become snapshots; one apply at a time runs on
// the main thread and shows the newest snapshot; icons are loaded once and a missing one is tried
// again.
#include <latch>

#include "secure_input.h"
#include "tray/tray_fixture.h"
#include "tray/tray_menu.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using test::TrayFixture;

TEST(TrayIconTable, EightIconsByStateWarningAndAppearance) {
  struct Row {
    TrayIconState state;
    bool warning, light;
    const char* icon;
  };
  // Three states with two flags make twelve combinations, but the warning has icons of its own
  // only in the idle state. Recording and transcribing therefore need two icons each and idle
  // needs four.
  const Row rows[] = {
      {TrayIconState::Idle, true, false, "resources/tray_idle_warning.png"},
      {TrayIconState::Idle, true, true, "resources/tray_idle_warning_dark.png"},
      {TrayIconState::Idle, false, false, "resources/tray_idle.png"},
      {TrayIconState::Idle, false, true, "resources/tray_idle_dark.png"},
      {TrayIconState::Recording, true, false, "resources/tray_recording.png"},
      {TrayIconState::Recording, false, true, "resources/tray_recording_dark.png"},
      {TrayIconState::Transcribing, true, false, "resources/tray_transcribing.png"},
      {TrayIconState::Transcribing, false, true, "resources/tray_transcribing_dark.png"},
  };
  for (const Row& r : rows) {
    // The "_dark" files go with the light appearance: light = true selects them.
    EXPECT_EQ(tray_icon_path(r.state, r.warning, r.light), r.icon);
    // Every icon is our own image in the resources, 44 x 44 with alpha.
    auto image = platform::decode_image_file(std::string(TIVOK_SOURCE_DIR) + "/" + r.icon);
    ASSERT_TRUE(image.ok()) << r.icon << ": " << image.error();
    EXPECT_EQ(image->width, 44);
    EXPECT_EQ(image->height, 44);
  }
}

TEST_F(TrayFixture, BeforeTheIconExistsOnlyTheStateAndCounterChange) {
  refresh_tray(app);  // no TrayState yet: nothing at all
  tray_state(app);
  set_tray_state(app, TrayIconState::Recording);
  // The count is 1 and not 2: the refresh made before the state existed was not counted.
  EXPECT_EQ(tray_request_count(app), 1u);
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Recording);
  // Without an icon there is nothing to show a view on, so none is stored for a later apply.
  EXPECT_FALSE(tray_state(app).pending_view.has_value());

  platform::FakeTray& tray = add_tray_icon();
  // This request picks up the recording state set before the icon existed, so nothing from that
  // time is lost.
  refresh_tray(app);
  drain_main_loop();
  // The first apply sets both, with the recording icon in colour.
  ASSERT_TRUE(tray.icon().has_value());
  EXPECT_FALSE(tray.icon_is_template());
  ASSERT_TRUE(tray.menu().has_value());
  // Index 2 follows the version and a separator. The busy menu has "cancel" there, the idle one
  // "copy_last_transcript".
  EXPECT_EQ((*tray.menu())[2].id, "cancel");
  EXPECT_EQ(tray_state(app).applied_icon, "resources/tray_recording.png");
  EXPECT_EQ(tray.tooltip(), "Tivok Derizur v1.0.30");
}

TEST_F(TrayFixture, ABurstFromManyThreadsLeadsToOneApplyOfTheNewestView) {
  platform::FakeTray& tray = add_tray_icon();
  // The main loop does not run while the burst goes on: every request finds its apply queued.
  std::vector<std::thread> threads;
  // One count per thread, so the requests start together. The number has to match the loop below:
  // with fewer threads than counts they would all wait forever.
  std::latch go(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 100; ++i) refresh_tray(app);
    });
  // Joined before the last request is made, which guarantees that it gets the highest number.
  for (auto& th : threads) th.join();
  // The newest request changes the language; it is the one the apply shows.
  change([](AppSettings& s) { s.app_language = "fr"; });
  set_tray_state(app, TrayIconState::Transcribing);
  drain_main_loop();

  // 8 threads with 100 requests each, plus the one from set_tray_state.
  EXPECT_EQ(tray_request_count(app), 801u);
  size_t menus = 0, icons = 0;
  for (const auto& c : tray.calls()) {
    // The comparison adds 1 for a match and 0 otherwise.
    menus += c.name == "set_menu";
    icons += c.name == "set_icon";
  }
  EXPECT_EQ(menus, 1u);
  EXPECT_EQ(icons, 1u);
  // Of 801 requests one queues the apply; the other 800 log one of two messages. The lambda counts
  // the superseded ones itself, since their texts contain changing numbers and count_logged
  // compares whole lines. It takes log_mu only for its own loop, as the mutex cannot be locked
  // twice by one thread.
  EXPECT_EQ(count_logged("tray sync: apply already pending") + [&] {
              size_t n = 0;
              std::lock_guard lock(log_mu);
              for (const auto& l : lines) n += l.rfind("tray sync: request ", 0) == 0;
              return n;
            }(),
            800u)
      << "every request but the first either found the apply queued or was superseded";
  const auto menu = *tray.menu();
  EXPECT_EQ(menu[2].text, "Annuler") << "the French busy menu of the newest request";
  EXPECT_EQ(tray_state(app).applied_icon, "resources/tray_transcribing.png");
  // Nothing changed since: the next apply only logs.
  refresh_tray(app);
  drain_main_loop();
  EXPECT_EQ(count_logged("tray apply: nothing changed"), 1u);
  // The three calls are those of the burst's single apply; the refresh after it added none.
  EXPECT_EQ(tray.calls().size(), 3u) << "icon, menu, tooltip and nothing more";
}

TEST_F(TrayFixture, ASlowRequestIsSupersededByALaterOne) {
  platform::FakeTray& tray = add_tray_icon();
  // Uses up the numbers 1 to 6, so the thread started below makes request 7.
  for (int i = 0; i < 6; ++i) refresh_tray(app);
  drain_main_loop();
  // Request 7 computes its (idle) view, then waits until request 8 (recording) has stored its own.
  std::latch eight_stored(1);
  // The hook runs after a request has computed its view and before it stores it. Checking the
  // number matters: request 8 passes through here on the main thread, which is also the one that
  // opens the latch, and would otherwise wait for itself.
  tray_state(app).before_store = [&](uint64_t request) {
    if (request == 7) eight_stored.wait();
  };
  std::thread seven([&] { refresh_tray(app); });
  while (tray_request_count(app) < 7) std::this_thread::yield();
  // Made only after the count has reached 7, so this is certain to be request 8.
  set_tray_state(app, TrayIconState::Recording);
  // By now request 8 has stored its view. Request 7 wakes up, finds a newer one and must drop its
  // own rather than overwrite it.
  eight_stored.count_down();
  seven.join();
  drain_main_loop();
  EXPECT_EQ(count_logged("tray sync: request 7 superseded by 8"), 1u);
  EXPECT_EQ(tray_state(app).pending_request, 8u);
  EXPECT_EQ(tray_state(app).applied_icon, "resources/tray_recording.png");
  EXPECT_EQ((*tray.menu())[2].id, "cancel");
}

TEST_F(TrayFixture, AMissingIconKeepsTheOldOneAndIsLoadedOnceItReappears) {
  // A resource folder of our own with only the idle icon.
  fs::create_directories(dir.path / "res" / "resources");
  fs::copy_file(fs::path(TIVOK_SOURCE_DIR) / "resources/tray_idle.png", dir.path / "res/resources/tray_idle.png");
  // Changes the registered folder in place, before the first icon is loaded, so every load in this
  // test looks in the reduced folder.
  app.try_state<ResourceDir>()->path = dir.path / "res";
  platform::FakeTray& tray = add_tray_icon();
  refresh_tray(app);
  drain_main_loop();
  // Kept for comparison: the later checks tell by the image itself whether the icon was replaced.
  const auto idle_image = tray.icon();
  ASSERT_TRUE(idle_image.has_value());

  set_tray_state(app, TrayIconState::Recording);
  drain_main_loop();
  EXPECT_TRUE(logged_prefix("Failed to load tray icon 'resources/tray_recording.png': "));
  EXPECT_EQ(count_logged("Tray icon 'resources/tray_recording.png' is not loaded"), 1u);
  EXPECT_EQ(tray.icon(), idle_image) << "the old icon stays";
  EXPECT_EQ((*tray.menu())[2].id, "cancel") << "the menu is rebuilt all the same";
  // The applied icon is still the one really shown, not the one asked for. That difference makes a
  // later apply try the recording icon again.
  EXPECT_EQ(tray_state(app).applied_icon, "resources/tray_idle.png");

  fs::copy_file(fs::path(TIVOK_SOURCE_DIR) / "resources/tray_recording.png",
                dir.path / "res/resources/tray_recording.png");
  // The state is still recording, so a plain refresh is enough to bring the missing icon in.
  refresh_tray(app);
  drain_main_loop();
  EXPECT_NE(tray.icon(), idle_image);
  EXPECT_EQ(tray_state(app).applied_icon, "resources/tray_recording.png");
  // The idle and the recording icon; the failed load did not leave an entry that would block the
  // second attempt.
  EXPECT_EQ(tray_state(app).icon_cache.size(), 2u);
}

TEST_F(TrayFixture, FailedPlatformCallsAreTriedAgainByTheNextApply) {
  platform::FakeTray& tray = add_tray_icon();
  // Each scripted failure is used up by one call, so the second apply below goes through.
  tray.fail_next("set_menu", "refused");
  tray.fail_next("set_icon", "bad image");
  refresh_tray(app);
  drain_main_loop();
  EXPECT_EQ(count_logged("Failed to set tray menu: refused"), 1u);
  EXPECT_EQ(count_logged("Failed to update tray icon 'resources/tray_idle.png': bad image"), 1u);
  // The view is recorded as applied only once the menu is set. Recording it here would make the
  // next apply see no change and leave the tray without a menu.
  EXPECT_FALSE(tray_state(app).applied_view.has_value());
  refresh_tray(app);
  drain_main_loop();
  EXPECT_TRUE(tray.menu().has_value());
  EXPECT_TRUE(tray.icon().has_value());
  // The idle icon is a template image, unlike the coloured recording icon.
  EXPECT_TRUE(tray.icon_is_template());

  // A refused tooltip still counts the menu as set.
  tray.fail_next("set_tooltip", "no tooltip");
  // An unchanged view would not touch the tooltip at all; the new language makes the apply set
  // menu and tooltip again.
  change([](AppSettings& s) { s.app_language = "de"; });
  refresh_tray(app);
  drain_main_loop();
  EXPECT_EQ(count_logged("Failed to set tray tooltip: no tooltip"), 1u);
  EXPECT_EQ(tray_state(app).applied_view->app_language, "de");
}

TEST_F(TrayFixture, ThemeChangesOnlyTheIconAndTheLanguageOnlyTheMenu) {
  platform::FakeTray& tray = add_tray_icon();
  bool light = false;
  // The callback reads the local variable by reference, so changing it later is enough to switch
  // the theme. The tray learns of it only with the next refresh.
  app.manage(std::make_shared<MainWindowAppearance>(MainWindowAppearance{[&]() -> std::optional<bool> { return light; }}));
  refresh_tray(app);
  drain_main_loop();
  const size_t before = tray.calls().size();
  light = true;
  refresh_tray(app);
  drain_main_loop();
  auto calls = tray.calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().name, "set_icon");
  EXPECT_EQ(tray_state(app).applied_icon, "resources/tray_idle_dark.png");
  // Only the start is compared, because the time taken differs from run to run.
  EXPECT_TRUE(logged_prefix("tray apply: icon=resources/tray_idle_dark.png menu=unchanged busy=false took="));

  change([](AppSettings& s) { s.app_language = "ja"; });
  refresh_tray(app);
  drain_main_loop();
  calls = tray.calls();
  // One call for the icon before, now two more for the menu and the tooltip, and no second
  // set_icon.
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before + 1].name, "set_menu");
  EXPECT_EQ(calls[before + 2].name, "set_tooltip");
}

TEST_F(TrayFixture, SecureInputWarnsOnlyWhileSustainedWithBindingsUncovered) {
  add_tray_icon();
  auto secure = std::make_shared<SecureInputState>();
  app.manage(secure);
  // The view is computed directly here, without an apply, so the main loop is not needed.
  EXPECT_FALSE(compute_tray_view(app, TrayIconState::Idle).secure_input_warning);
  secure->sustained = true;
  EXPECT_FALSE(compute_tray_view(app, TrayIconState::Idle).secure_input_warning) << "every binding covered";
  {
    // fallback_mu guards the fallback data. The inner block releases it before the next view is
    // computed.
    std::lock_guard lock(secure->fallback_mu);
    secure->fallback.uncovered = {"transcribe"};
  }
  TrayView v = compute_tray_view(app, TrayIconState::Idle);
  EXPECT_TRUE(v.secure_input_warning);
  EXPECT_EQ(v.icon, "resources/tray_idle_warning.png");
  // The warning is still on, but a recording shows its usual icon; only the menu and tooltip can
  // carry the warning then.
  EXPECT_EQ(compute_tray_view(app, TrayIconState::Recording).icon, "resources/tray_recording.png");
  secure->sustained = false;
  // The sustained flag is off again while the uncovered binding remains; the blocked recorder now
  // raises the warning in its place.
  secure->recorder_blocked = true;
  EXPECT_TRUE(compute_tray_view(app, TrayIconState::Idle).secure_input_warning);
  // Without the main window's appearance: the icons without "_dark".
  EXPECT_EQ(compute_tray_view(app, TrayIconState::Transcribing).icon, "resources/tray_transcribing.png");
}

}  // namespace
}  // namespace tivok
