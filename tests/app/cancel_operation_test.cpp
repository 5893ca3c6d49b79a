// The cancel operation from idle: the in-flight recording file goes, the tray goes idle, the
// overlay is told to hide, and the coordinator hears of it only when asked to. Through the
// transport: the cancel ends the recording's focus poller, and the secure-input fallback is
// reconciled only while it holds shadow registrations.
#include <gtest/gtest.h>
#include <httplib.h>

#include "overlay/fake_overlay_host.h"
#include <stdlib.h>

#include <fstream>

#include "accessibility.h"
#include "actions.h"
#include "base/thread_pool.h"
#include "fw/app.h"
#include "fw/ipc_server.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "secure_input.h"
#include "settings/store.h"
#include "support/event_stream.h"
#include "support/temp_dir.h"
#include "settings/data_dir.h"
#include "tivok/recovery.h"
#include "commands/app_commands.h"
#include "transcription_coordinator.h"
#include "tray/tray.h"

fw::AssetTable test_web_assets();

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
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(std::string(tmpl) + "/settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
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

TEST(CancelOperation, EndsTheFocusPollerAndReconcilesOnlyAnActiveFallback) {
  test::TempDir dir;
  fw::App app;
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.screen_context = true; }).ok());
  auto secure = std::make_shared<SecureInputState>();
  app.manage(secure);
  register_app_commands(app);
  install_actions();  // the command reaches the cancel through the installed table
  fw::IpcServer server{app, test_web_assets()};
  ASSERT_TRUE(server.start().ok());
  test::EventStream events(app, server.port(), server.token());
  auto cancel = [&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(300, 0);
    auto r = c.Post("/ipc/cancel_operation", {{"Authorization", "Bearer " + server.token()}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  auto secure_events = [&] {
    size_t n = 0;
    for (const auto& line : events.drain())
      if (line.find(R"("event":"secure-input-changed")") != std::string::npos) ++n;
    return n;
  };

  // A recording's poller, as the start of a dictation runs it; it returns once the generation moves on.
  const uint64_t generation = FOCUS_CAPTURE_GENERATION.fetch_add(1) + 1;
  std::thread poller([&app, generation] { focus_context_poll_loop(app, generation); });
  // Secure input is held, but the fallback has no shadows yet.
  secure->sustained = true;
  secure->recording_active = true;
  cancel();
  poller.join();
  EXPECT_NE(FOCUS_CAPTURE_GENERATION.load(), generation);
  EXPECT_FALSE(secure->recording_active.load());
  fw::runtime().wait_idle();
  EXPECT_EQ(secure_events(), 0u) << "no fallback to bring in line";

  // With shadow registrations in place the cancel reconciles them.
  secure->recording_active = true;
  secure->fallback_active = true;
  cancel();
  fw::runtime().wait_idle();
  EXPECT_EQ(secure_events(), 1u);
  EXPECT_FALSE(secure->fallback_active.load()) << "the shortcuts are not armed: nothing to shadow";
  server.stop();
}

}  // namespace
}  // namespace tivok
