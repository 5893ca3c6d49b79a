/*
 * Takes the own key back end through start-up, registration, replacement, removal and failure,
 * using a fake key source. Chords are stored in the settings first; init_kelvo_keys_shortcuts then
 * arms them in map order and logs those it cannot arm. After that, register and unregister calls
 * work by binding id. Results are read from the returned error, from the log, and from the inputs
 * that scripted keys produce.
 */
#include "shortcut/kelvo_keys.h"

#include "settings/defaults.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

using Pairs = std::vector<std::pair<std::string, bool>>;

struct KelvoKeysBackend : ShortcutFixture {
  void SetUp() override {
    ShortcutFixture::SetUp();
    bind("handsfree", "f20");
    bind("transcribe", "ctrl+space");
  }
  // Starts from the default record, so the id has to be one of the defaults: at() throws for
  // another.
  ShortcutBinding binding(const std::string& id, const std::string& chord) {
    ShortcutBinding b = get_default_settings().bindings.at(id);
    b.current_binding = chord;
    return b;
  }
};

TEST_F(KelvoKeysBackend, StartUpRegistersTheStoredBindingsAndForwardsPressAndRelease) {
  // This chord does not parse, so memo takes no hotkey id. command, handsfree, paste_last and
  // paste_raw then get 0 to 3, which is why the clash below names HotkeyId(3).
  bind("memo", "ctrl+foo");
  bind("paste_raw", "ctrl+space");  // the same chord as transcribe
  // Answers ok although two bindings cannot be armed: such failures are only logged and the rest
  // go on.
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  EXPECT_TRUE(logged("kelvo-keys shortcuts initialized"));
  EXPECT_TRUE(logged("Failed to register kelvo-keys shortcut memo during init: Failed to parse hotkey 'ctrl+foo': "
                     "Unknown key: foo"));
  for (const char* id : {"command", "handsfree", "paste_last", "paste_raw"})
    EXPECT_EQ(count_logged(std::string("Registered kelvo-keys shortcut: ") + id + " -> " +
                           kelvo::parse_hotkey(load_settings(app).bindings.at(id).current_binding).value().debug()),
              1u)
        << id;
  // Registered in map order: paste_raw comes before transcribe and takes the chord.
  EXPECT_TRUE(logged("Failed to register kelvo-keys shortcut transcribe during init: Failed to register hotkey: "
                     "Hotkey already registered: Ctrl+Space (id: HotkeyId(3))"));
  {
    // The lock covers only the reading of the lines and is released before the keys are scripted,
    // so that code which logs meanwhile is not held up.
    std::lock_guard lock(log_mu);
    for (const auto& line : log_lines)
      for (const char* skipped : {"cancel", "transcribe_with_post_process"})
        EXPECT_EQ(line.find(std::string("shortcut: ") + skipped + " "), std::string::npos) << line;
  }

  // The second press of Space without a release between stands for key repeat, and it must not
  // produce a second press.
  kb.script({"+Control_L", "+space", "+space", "-space", "-Control_L"});
  auto press = next_input();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->binding_id, "paste_raw");
  EXPECT_EQ(press->shortcut, "ctrl+space");
  EXPECT_TRUE(press->pressed);
  auto release = next_input();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->binding_id, "paste_raw");
  EXPECT_FALSE(release->pressed);
  // Nothing may be left over, neither from the repeat nor from transcribe, whose chord was
  // refused.
  EXPECT_EQ(inputs_until_marker(), Pairs{});
}

// Arming a chord that another client holds (here the memo default, Ctrl+Alt+M) tells which chord
// and why, and leaves it unarmed; the others are armed.
TEST_F(KelvoKeysBackend, AChordAnotherClientHoldsIsLeftUnarmedWithItsNameAndWhy) {
  // The chord has to be taken before the start-up, so that arming it meets the foreign grab.
  src->hold_elsewhere({'m', platform::keys::kControlMask | platform::keys::kMod1Mask});
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  EXPECT_TRUE(logged("Failed to register kelvo-keys shortcut memo during init: Failed to register hotkey: Ctrl+Alt+M "
                     "is taken by another program on this desktop (a window manager or desktop shortcut), which would "
                     "get the keys too; choose another shortcut"));
  // transcribe comes after memo in map order, so its firing shows that start-up went on past the
  // failure.
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(KelvoKeysBackend, PostProcessingBindingOnlyWhenSwitchedOn) {
  // Set before the start-up, which decides by this switch whether the binding is registered.
  store([](AppSettings& s) { s.post_process_enabled = true; });
  bind("transcribe_with_post_process", "shift+a");
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  // The chord says only "shift", so the right Shift key fits it as well.
  kb.script({"+Shift_R", "+a", "-a", "-Shift_R"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe_with_post_process", true}, {"transcribe_with_post_process", false}}));
}

TEST_F(KelvoKeysBackend, RegisterAndUnregisterByBindingId) {
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  // A new chord for a registered id replaces the old one.
  ASSERT_TRUE(register_kelvo_keys_shortcut(app, binding("transcribe", "ctrl+a")).ok());
  // Space and A are struck during one hold of Ctrl: if the old chord were still armed, there would
  // be two pairs.
  kb.script({"+Control_L", "+space", "-space", "+a", "-a", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
  ASSERT_TRUE(register_kelvo_keys_shortcut(app, binding("paste_raw", "ctrl+space")).ok()) << "the old chord is free";

  // The binding that holds a chord may arm it again (a resume after a restore); another may not.
  EXPECT_TRUE(register_kelvo_keys_shortcut(app, binding("transcribe", "ctrl+a")).ok());
  auto same = register_kelvo_keys_shortcut(app, binding("memo", "ctrl+a"));
  ASSERT_FALSE(same.ok());
  // Only the start of the text is compared, because the number of the id depends on how many
  // registrations came before.
  EXPECT_EQ(same.error().rfind("Failed to register hotkey: Hotkey already registered: Ctrl+A (id: HotkeyId(", 0), 0u)
      << same.error();
  EXPECT_EQ(register_kelvo_keys_shortcut(app, binding("memo", "a+b")).error(),
            "Failed to parse hotkey 'a+b': Invalid hotkey format: Multiple keys specified: already have a key, found 'b'");

  // The id alone decides what is removed, so an empty chord will do. An id that was never
  // registered is no error, unlike on the framework back end.
  ASSERT_TRUE(unregister_kelvo_keys_shortcut(app, binding("transcribe", "")).ok());
  ASSERT_TRUE(unregister_kelvo_keys_shortcut(app, binding("cancel", "escape")).ok()) << "never registered";
  kb.script({"+Control_L", "+a", "-a", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), Pairs{});
}

TEST_F(KelvoKeysBackend, WithoutADisplayTheManagerEndsAndRegistrationsFail) {
  // The open has to fail before the start-up. Init still answers ok, so the lost display shows
  // only in the log and in the later calls, whose commands no longer have a manager to go to.
  src->fail_open("cannot open the X display ''");
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  EXPECT_TRUE(logged("Failed to create HotkeyManager: Failed to create event tap: cannot open the X display ''"));
  EXPECT_EQ(register_kelvo_keys_shortcut(app, binding("transcribe", "ctrl+a")).error(), "Failed to send register command");
  EXPECT_EQ(unregister_kelvo_keys_shortcut(app, binding("transcribe", "")).error(), "Failed to send unregister command");
}

TEST_F(KelvoKeysBackend, WithoutStateAndASecondStartUp) {
  // These two calls have to come before the first init, because that is what creates the state
  // they look for.
  EXPECT_EQ(register_kelvo_keys_shortcut(app, binding("transcribe", "ctrl+a")).error(), "KelvoKeysState not initialized");
  EXPECT_EQ(unregister_kelvo_keys_shortcut(app, binding("transcribe", "")).error(), "KelvoKeysState not initialized");
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  auto first = app.try_state<KelvoKeysState>();
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  // The second start-up leaves the first state in place. One open tap, and one pair for one chord,
  // show that no second manager is listening beside it.
  EXPECT_EQ(app.try_state<KelvoKeysState>(), first);
  EXPECT_EQ(src->open_taps(), 1u) << "the second manager has shut down";
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

}  // namespace
}  // namespace tivok::test
