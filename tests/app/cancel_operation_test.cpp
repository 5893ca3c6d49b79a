// The cancel operation from idle: the in-flight recording file goes, the tray goes idle, the
// overlay is told to hide, and the coordinator hears of it only when asked to.
#include <gtest/gtest.h>

#include "overlay/fake_overlay_host.h"
#include <stdlib.h>

#include <fstream>

#include "actions.h"
#include "fw/app.h"
#include "settings/data_dir.h"
#include "tivok/recovery.h"
#include "transcription_coordinator.h"
#include "tray/tray.h"

namespace tivok {
namespace {

TEST(CancelOperation, ReturnsEverythingToIdle) {
  char tmpl[] = "/tmp/tivok-cancel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("XDG_DATA_HOME", tmpl, 1);
  auto dir = app_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();

  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify);
    fw::App app;
    auto channel = std::make_shared<CoordinatorChannel>();
    app.manage(std::make_shared<TranscriptionCoordinator>(channel));
    std::vector<std::string> overlay_events;
    app.events().subscribe_window("recording_overlay",
                                  [&](const std::string& name, const nlohmann::json&) { overlay_events.push_back(name); });
    tray_state(app);
    auto overlay = std::make_shared<test::FakeOverlayHost>();
    overlay->created = true;
    app.manage(std::make_shared<OverlayWindow>(OverlayWindow{overlay}));
    set_tray_state(app, TrayIconState::Recording);
    ASSERT_EQ(tray_icon_state(app), TrayIconState::Recording);
    std::filesystem::create_directories(recovery::inflight_path(*dir).parent_path());
    std::ofstream(recovery::inflight_path(*dir)) << "partial";

    cancel_current_operation(app, notify);

    EXPECT_FALSE(std::filesystem::exists(recovery::inflight_path(*dir)));
    EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
    EXPECT_EQ(overlay_events, std::vector<std::string>{"hide-overlay"});
    auto message = channel->try_recv();
    if (notify) {
      ASSERT_TRUE(message.has_value());
      const auto* cancel = std::get_if<CoordinatorCancel>(&*message);
      ASSERT_NE(cancel, nullptr);
      EXPECT_FALSE(cancel->was_recording) << "nothing was recording";
    } else {
      EXPECT_FALSE(message.has_value());
    }
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tivok
