#include "shortcut/key_capture.h"

#include "secure_input.h"
#include "shortcut/commands.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut_fixture.h"
#include "tray/tray.h"

namespace tivok::test {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, bool>>;

struct KeyCapture : ShortcutFixture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> captured;
  std::vector<json> secure_events;

  void SetUp() override {
    ShortcutFixture::SetUp();
    app.manage(std::make_shared<SecureInputState>());
    bind("handsfree", "f20");
    bind("transcribe", "ctrl+space");
    app.events().listen("kelvo-keys-event", [this](const json& p) {
      std::lock_guard lock(mu);
      captured.push_back(p);
      cv.notify_all();
    });
    app.events().listen("secure-input-changed", [this](const json& p) {
      std::lock_guard lock(mu);
      secure_events.push_back(p);
    });
    ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  }
  std::vector<json> wait_captured(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return captured.size() >= n; });
    return captured;
  }
  // The transcribe chord, pressed and released; what reached the coordinator.
  Pairs press_transcribe() {
    kb.script({"+Control_L", "+space", "-space", "-Control_L"});
    return inputs_until_marker();
  }
};

json ev(std::vector<std::string> mods, json key, bool down, std::string text) {
  return {{"modifiers", mods}, {"key", key}, {"is_key_down", down}, {"hotkey_string", text}};
}

TEST_F(KeyCapture, EmitsEveryKeyWithItsBindingTextWhileTheShortcutsRest) {
  ASSERT_TRUE(start_kelvo_keys_recording(app, "transcribe").ok());
  EXPECT_TRUE(app.try_state<KelvoKeysState>()->is_recording.load());
  EXPECT_EQ(src->open_taps(), 2u);
  EXPECT_TRUE(src->grabs().empty()) << "captured keys also reach the focused window";

  kb.button(1, true);  // a plain click is nobody's business
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  kb.script({"+Super_R"});
  kb.button(1, true);
  kb.script({"-Super_R"});
  EXPECT_EQ(wait_captured(7), (std::vector<json>{
                                  ev({"ctrl"}, nullptr, true, "ctrl_left"),
                                  ev({"ctrl"}, "space", true, "ctrl_left+space"),
                                  ev({"ctrl"}, "space", false, "ctrl_left+space"),
                                  ev({}, nullptr, false, ""),
                                  ev({"command"}, nullptr, true, "command_right"),
                                  ev({"command"}, "mouseleft", true, "command_right+mouseleft"),
                                  ev({}, nullptr, false, ""),
                              }));
  // Pressed while suspended: would show up before the marker below.
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});

  ASSERT_TRUE(stop_kelvo_keys_recording(app).ok());
  EXPECT_EQ(src->open_taps(), 1u);
  EXPECT_FALSE(app.try_state<KelvoKeysState>()->is_recording.load());
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(KeyCapture, ASecondStartAnswersAlreadyRecordingAndLeavesTheShortcutsSuspended) {
  ASSERT_TRUE(start_kelvo_keys_recording(app, "transcribe").ok());
  EXPECT_EQ(start_kelvo_keys_recording(app, "memo").error(), "Already recording");
  EXPECT_TRUE(src->grabs().empty()) << "the first capture still has the shortcuts suspended";
  kb.tap("a");
  EXPECT_EQ(wait_captured(2).size(), 2u) << "the first capture goes on";
  ASSERT_TRUE(stop_kelvo_keys_recording(app).ok());
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(KeyCapture, AStopWithoutAStartResumesAndLogsTheRefusals) {
  ASSERT_TRUE(stop_kelvo_keys_recording(app).ok());
  EXPECT_TRUE(logged("resume_all_shortcuts: could not register 'transcribe': Failed to register hotkey: Hotkey "
                     "already registered: Ctrl+Space (id: HotkeyId(5))"));
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(KeyCapture, SecureInputRefusesAndWarnsOncePerEpisode) {
  src->set_keyboard_grabbed_elsewhere(true);
  const auto refreshes = tray_request_count(app);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start_kelvo_keys_recording(app, "transcribe").error(), "secure-input-active");
  EXPECT_EQ(count_logged("SecureInput: shortcut recording attempt blocked — surfacing warning"), 1u);
  EXPECT_EQ(tray_request_count(app), refreshes + 1);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(secure_events.size(), 1u);
    EXPECT_EQ(secure_events[0]["recorder_blocked"], true);
    EXPECT_EQ(secure_events[0]["enabled"], true);
  }
  EXPECT_FALSE(app.try_state<KelvoKeysState>()->is_recording.load());
  src->set_keyboard_grabbed_elsewhere(false);
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "shortcuts stayed registered";
}

TEST_F(KeyCapture, RefusedOnTheFrameworkBackEnd) {
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  EXPECT_EQ(start_kelvo_keys_recording(app, "transcribe").error(), "kelvo-keys is not the active keyboard implementation");
  EXPECT_EQ(stop_kelvo_keys_recording(app).error(), "kelvo-keys is not the active keyboard implementation");
  EXPECT_EQ(src->open_taps(), 1u);
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::KelvoKeys; });
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST(KeyCaptureWithoutBackEnd, AnswersNotInitialized) {
  TempDir dir;
  fw::App app;
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  auto src = std::make_shared<platform::keys::FakeKeyEventSource>();
  platform::keys::set_key_event_source(src);
  EXPECT_EQ(start_kelvo_keys_recording(app, "transcribe").error(), "KelvoKeysState not initialized");
  EXPECT_EQ(stop_kelvo_keys_recording(app).error(), "KelvoKeysState not initialized");
  platform::keys::set_key_event_source(nullptr);
}

}  // namespace
}  // namespace tivok::test
