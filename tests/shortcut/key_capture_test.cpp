/*
 * Tests the capture of keys for the shortcut editor, and how it gives way to the normal shortcuts
 * and back. start_kelvo_keys_recording suspends the armed chords, opens a second tap and sends key
 * changes as "kelvo-keys-event"; stop_kelvo_keys_recording closes that tap and arms the stored
 * chords again. The fixture collects the events under a mutex, and scripted presses of the
 * transcribe chord tell whether the shortcuts work. Refused starts must leave those shortcuts as
 * they were.
 */
#include "shortcut/key_capture.h"

#include <future>

#include "commands/dispatcher.h"
#include "secure_input.h"
#include "shortcut/commands.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/refusals.h"
#include "shortcut_fixture.h"
#include "tray/tray.h"

namespace tivok::test {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, bool>>;

struct KeyCapture : ShortcutFixture {
  // Guards the three vectors below, which the listeners fill while the test may be reading them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> captured;
  std::vector<std::string> captured_text;  // as sent, members in their order
  std::vector<json> secure_events;

  void SetUp() override {
    ShortcutFixture::SetUp();
    app.manage(std::make_shared<SecureInputState>());
    bind("handsfree", "f20");
    bind("transcribe", "ctrl+space");
    // Both listeners are in place before the back end starts, so no event of a capture can be
    // missed.
    app.events().listen("kelvo-keys-event", [this](const fw::EventBus::json& p) {
      std::lock_guard lock(mu);
      captured.push_back(p);
      captured_text.push_back(p.dump());
      cv.notify_all();
    });
    // No notify here: wait_captured waits on the key events only.
    app.events().listen("secure-input-changed", [this](const json& p) {
      std::lock_guard lock(mu);
      secure_events.push_back(p);
    });
    ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  }
  // Waits for at least n events and returns a copy of everything there is. After 30 seconds it
  // returns what has arrived, so a missing event shows up as a failed comparison and not as a
  // hang.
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

// A null key marks a change of modifiers alone. Comparing json values ignores the order of
// members, which is why the order is checked on captured_text.
json ev(std::vector<std::string> mods, json key, bool down, std::string text) {
  return {{"modifiers", mods}, {"key", key}, {"is_key_down", down}, {"hotkey_string", text}};
}

TEST_F(KeyCapture, EmitsEveryKeyWithItsBindingTextWhileTheShortcutsRest) {
  ASSERT_TRUE(start_kelvo_keys_recording(app, "transcribe").ok());
  EXPECT_TRUE(app.try_state<KelvoKeysState>()->is_recording.load());
  // One tap belongs to the shortcut manager and one to the capture.
  EXPECT_EQ(src->open_taps(), 2u);
  EXPECT_TRUE(src->grabs().empty()) << "captured keys also reach the focused window";

  kb.button(1, true);  // a plain click is nobody's business
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  kb.script({"+Super_R"});
  kb.button(1, true);
  kb.script({"-Super_R"});
  // The modifiers list gives no side, while hotkey_string does: Left Ctrl is "ctrl" in one and
  // "ctrl_left" in the other. The release of Space still carries the full chord, and only the
  // release of the last modifier empties the text. The four key changes of Ctrl+Space and the
  // three around the click with Super make seven, so the plain click added none.
  EXPECT_EQ(wait_captured(7), (std::vector<json>{
                                  ev({"ctrl"}, nullptr, true, "ctrl_left"),
                                  ev({"ctrl"}, "space", true, "ctrl_left+space"),
                                  ev({"ctrl"}, "space", false, "ctrl_left+space"),
                                  ev({}, nullptr, false, ""),
                                  ev({"command"}, nullptr, true, "command_right"),
                                  ev({"command"}, "mouseleft", true, "command_right+mouseleft"),
                                  ev({}, nullptr, false, ""),
                              }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(captured_text[1], R"({"modifiers":["ctrl"],"key":"space","is_key_down":true,"hotkey_string":"ctrl_left+space"})");
    EXPECT_EQ(captured_text[3], R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})");
  }
  // Pressed while suspended: would show up before the marker below.
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});

  // The capture tap is closed by the time this returns, as the next line checks. Presses that had
  // been kept from the suspended time would come out as an extra pair in press_transcribe.
  ASSERT_TRUE(stop_kelvo_keys_recording(app).ok());
  EXPECT_EQ(src->open_taps(), 1u);
  EXPECT_FALSE(app.try_state<KelvoKeysState>()->is_recording.load());
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

// The editor's round trip through the command dispatcher, 50 times: the capture starts, then the
// new chord is stored while the capture ends, both calls in flight at once as two requests of the
// page would be. Whichever runs first, the new chord is the only one armed afterwards.
TEST_F(KeyCapture, FiftyCapturesInARowLeaveOnlyTheNewChordArmed) {
  register_shortcut_commands(app);
  // Sends a command through the dispatcher and blocks until its answer is there. The token is
  // marked as verified by hand, because no page request stands behind the call.
  auto call = [this](std::string name, json args) {
    fw::Invocation inv;
    inv.name = std::move(name);
    inv.args = std::move(args);
    inv.token_verified = true;
    return fw::CommandRegistry::await([this](fw::Invocation i) { return dispatch_command(app, std::move(i)); },
                                      std::move(inv));
  };
  struct Chord {
    const char* text;
    std::initializer_list<const char*> keys;
  };
  const Chord chords[] = {{"ctrl+v", {"+Control_L", "+v", "-v", "-Control_L"}},
                          {"ctrl+space", {"+Control_L", "+space", "-space", "-Control_L"}}};
  // SetUp stored ctrl+space, which is the former chord of round 0. From then on each round's new
  // chord is the next round's former one.
  for (int round = 0; round < 50; ++round) {
    const Chord& next = chords[round % 2];
    const Chord& former = chords[(round + 1) % 2];
    ASSERT_TRUE(call("start_kelvo_keys_recording", {{"bindingId", "transcribe"}}).ok) << "round " << round;
    // Runs on its own thread, so that the change below can start before the stop has answered.
    auto stop = std::async(std::launch::async, [&] { return call("stop_kelvo_keys_recording", json::object()); });
    // The change arrives while the stop is bringing the shortcuts back: its capture tap is gone.
    while (src->open_taps() > 1) std::this_thread::yield();
    auto change = std::async(std::launch::async,
                             [&] { return call("change_binding", {{"id", "transcribe"}, {"binding", next.text}}); });
    const fw::Answer changed = change.get();
    // Both answers have to be in before any key is scripted, or the keys could meet a
    // half-finished resume.
    ASSERT_TRUE(stop.get().ok) << "round " << round;
    ASSERT_TRUE(changed.ok) << changed.text;
    ASSERT_EQ(changed.value()["success"], true) << changed.text;
    ASSERT_EQ(load_settings(app).bindings.at("transcribe").current_binding, next.text);

    // The former chord goes first and F20 last, so whatever the former chord still set off is read
    // before the marker.
    kb.script(former.keys);
    kb.script(next.keys);
    kb.tap("F20");
    std::vector<std::string> fired;  // the chords that reached the coordinator, before the marker
    while (auto in = next_input()) {
      if (in->binding_id == "handsfree") {
        // The loop ends at the press of F20 and leaves its release in the queue. The next round
        // meets that release first and passes over it.
        if (!in->pressed) break;
        continue;
      }
      // The chord's text is part of the entry, so a former chord still armed shows as "transcribe
      // ctrl+space down" and not just as an extra input.
      fired.push_back(in->binding_id + " " + in->shortcut + (in->pressed ? " down" : " up"));
    }
    const std::string name = std::string("transcribe ") + next.text;
    ASSERT_EQ(fired, (std::vector<std::string>{name + " down", name + " up"}))
        << "round " << round << ": only " << next.text << " fires, " << former.text << " is gone";
  }
}

TEST_F(KeyCapture, ASecondStartAnswersAlreadyRecordingAndLeavesTheShortcutsSuspended) {
  ASSERT_TRUE(start_kelvo_keys_recording(app, "transcribe").ok());
  // A different binding id makes no difference: there is one capture at a time.
  EXPECT_EQ(start_kelvo_keys_recording(app, "memo").error(), "Already recording");
  EXPECT_TRUE(src->grabs().empty()) << "the first capture still has the shortcuts suspended";
  // One tap makes two events, down and up.
  kb.tap("a");
  EXPECT_EQ(wait_captured(2).size(), 2u) << "the first capture goes on";
  ASSERT_TRUE(stop_kelvo_keys_recording(app).ok());
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

// The armed chords stay armed: their own binding arming them again is no refusal, so no row of
// the page shows one for a chord that works.
TEST_F(KeyCapture, AStopWithoutAStartResumesWithoutRefusals) {
  // Stop always resumes, so with no capture before it the call arms chords that are armed already.
  ASSERT_TRUE(stop_kelvo_keys_recording(app).ok());
  EXPECT_FALSE(logged("resume_all_shortcuts: could not register"));
  EXPECT_TRUE(shortcut_refusals(app).empty());
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(KeyCapture, SecureInputRefusesAndWarnsOncePerEpisode) {
  src->set_keyboard_grabbed_elsewhere(true);
  // Taken before the attempts, so that only the refreshes they cause are counted.
  const auto refreshes = tray_request_count(app);
  // Both attempts are refused with the same error, but the log line, the tray refresh and the
  // event come only once.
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
  // The refusal has to come before the shortcuts are suspended: no stop follows it that would
  // bring them back.
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "shortcuts stayed registered";
}

TEST_F(KeyCapture, RefusedOnTheFrameworkBackEnd) {
  // Only the setting changes; the own back end goes on running. Its single tap, and the chord that
  // fires once the setting is back, show that the refused calls left it alone.
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  EXPECT_EQ(start_kelvo_keys_recording(app, "transcribe").error(), "kelvo-keys is not the active keyboard implementation");
  EXPECT_EQ(stop_kelvo_keys_recording(app).error(), "kelvo-keys is not the active keyboard implementation");
  EXPECT_EQ(src->open_taps(), 1u);
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::KelvoKeys; });
  EXPECT_EQ(press_transcribe(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

// Does without the fixture, whose SetUp would start the back end, and builds an app that has
// settings but no KelvoKeysState.
TEST(KeyCaptureWithoutBackEnd, AnswersNotInitialized) {
  TempDir dir;
  fw::App app;
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  auto src = std::make_shared<platform::keys::FakeKeyEventSource>();
  platform::keys::set_key_event_source(src);
  EXPECT_EQ(start_kelvo_keys_recording(app, "transcribe").error(), "KelvoKeysState not initialized");
  EXPECT_EQ(stop_kelvo_keys_recording(app).error(), "KelvoKeysState not initialized");
  // The source is set for the whole process, so it is taken out again before the next test.
  platform::keys::set_key_event_source(nullptr);
}

}  // namespace
}  // namespace tivok::test
