// The framework back end on the fake key-event source: the plugin's parser, the validation
// order, registration errors, and presses and releases reaching the shortcut handler.
#include <gtest/gtest.h>

#include "fw/global_shortcut.h"
#include "shortcut/bindings.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

using Pairs = std::vector<std::pair<std::string, bool>>;
namespace keys = platform::keys;

// Turns success into "ok", so one comparison covers both cases and a mismatch prints the error
// text.
std::string outcome(const fw::Result<void>& r) { return r.ok() ? "ok" : r.error(); }

// Default and current chord are the same here, and the id doubles as the name.
ShortcutBinding binding(const std::string& id, const std::string& chord) { return {id, id, "", chord, chord}; }

struct FrameworkBackend : ShortcutFixture {
  void SetUp() override {
    ShortcutFixture::SetUp();
    app.manage(std::make_shared<fw::GlobalShortcut>(app));
    // apply_binding_change serves both back ends and follows this setting, so it has to be in
    // place before a test calls it. SetUp registers no chord itself; the tests do that one by one
    // or through init_plugin_shortcuts.
    store([](AppSettings& s) {
      s.keyboard_implementation = KeyboardImplementation::Framework;
      s.bindings["handsfree"].current_binding = "f20";
    });
  }
  // Compares key and mask exactly, so extra modifiers make it another chord.
  bool grabbed(uint32_t keysym, uint32_t mods) {
    for (const auto& g : src->grabs())
      if (g.keysym == keysym && g.mods == mods) return true;
    return false;
  }
};

TEST(PluginParser, ReadsModifierWordsAndOneKey) {
  struct Case {
    const char* text;
    const char* parsed;  // the canonical text, or the error
  };
  // The canonical text has a fixed order of modifiers, ctrl, alt, shift, super, whatever order was
  // typed: "command+option+ctrl+shift+a" becomes "ctrl+alt+shift+super+a". Case and blanks around
  // the words are dropped. Names that tell left from right, such as ctrl_left, are unknown to this
  // parser, although the key capture of the own back end sends them.
  const Case cases[] = {
      {"option+space", "alt+space"},
      {" Ctrl + Shift + Space ", "ctrl+shift+space"},
      {"command+option+ctrl+shift+a", "ctrl+alt+shift+super+a"},
      {"meta+KeyZ", "super+z"},
      {"alt+Digit7", "alt+7"},
      {"F20", "f20"},
      {"ctrl+escape", "ctrl+escape"},
      {"ctrl+,", "ctrl+comma"},
      {"f25", "unknown key 'f25'"},
      {"ctrl+foo", "unknown key 'foo'"},
      {"ctrl_left+space", "unknown key 'ctrl_left'"},
      {"a+b", "more than one main key in 'a+b'"},
      {"ctrl+shift", "no main key in 'ctrl+shift'"},
      {"ctrl++space", "empty key name in 'ctrl++space'"},
  };
  for (const auto& c : cases) {
    auto r = fw::parse_shortcut(c.text);
    EXPECT_EQ(r.ok() ? r->text() : r.error(), c.parsed) << c.text;
  }
}

TEST(PluginValidation, RefusesFnAndModifierOnlyBeforeTheParser) {
  const std::string fn = "The Fn key is not supported by the framework's global shortcuts; use the own key monitor";
  const std::string main_key =
      "A shortcut of the framework's global shortcuts must include a main key (letter, number, F-key, etc.) in "
      "addition to modifiers";
  struct Case {
    const char* text;
    std::string answer;
  };
  // The rows follow the order of the checks: blank text, then Fn, then a missing main key, then
  // the parser. Fn is matched as a whole word, so "ctrl+fnord" passes that check and fails later
  // as an unknown key. Since "fn+space" and "ctrl+fn+v" do have a main key, their answer can only
  // come from the Fn check.
  const Case cases[] = {
      {"  ", "Shortcut cannot be empty"},
      {"fn+space", fn},
      {"Function+A", fn},
      {"ctrl+fn+v", fn},
      {"ctrl+shift", main_key},
      {"command", main_key},
      {"Option + Control", main_key},
      {"ctrl+fnord", "Failed to parse shortcut 'ctrl+fnord': unknown key 'fnord'"},
      {"ctrl++space", "Failed to parse shortcut 'ctrl++space': empty key name in 'ctrl++space'"},
      {"ctrl+space", "ok"},
      {"option+shift+space", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_shortcut_for_plugin(c.text)), c.answer) << c.text;
}

TEST_F(FrameworkBackend, RegistrationErrorsNameTheChord) {
  // An ASSERT, because the "already in use" answer below needs this registration to hold.
  ASSERT_EQ(outcome(register_plugin_shortcut(app, binding("transcribe", "ctrl+space"))), "ok");
  EXPECT_TRUE(grabbed(0x20, keys::kControlMask));
  // The clash is found between parsed chords, so the different case does not hide it, while the
  // message quotes the text as the caller wrote it.
  EXPECT_EQ(outcome(register_plugin_shortcut(app, binding("paste_raw", "Ctrl+Space"))),
            "Shortcut 'Ctrl+Space' is already in use");
  // A chord held by another client gets a different message from one held by a binding of this
  // app. It names the chord twice, first as typed and then in the display form, Ctrl+A.
  src->hold_elsewhere({'a', keys::kControlMask});
  EXPECT_EQ(outcome(register_plugin_shortcut(app, binding("memo", "ctrl+a"))),
            "Couldn't register shortcut 'ctrl+a': Ctrl+A is taken by another program on this desktop (a window "
            "manager or desktop shortcut), which would get the keys too; choose another shortcut");
  // The Fn refusal comes from the validation and carries no "Couldn't register" prefix.
  EXPECT_EQ(outcome(register_plugin_shortcut(app, binding("memo", "fn+a"))),
            "The Fn key is not supported by the framework's global shortcuts; use the own key monitor");
  // "ctrl+q" parses but was never registered, and "ctrl+foo" does not parse at all; the two have
  // separate messages.
  EXPECT_EQ(outcome(unregister_plugin_shortcut(app, binding("memo", "ctrl+q"))),
            "Failed to unregister shortcut 'ctrl+q': the shortcut 'ctrl+q' is not registered");
  EXPECT_EQ(outcome(unregister_plugin_shortcut(app, binding("memo", "ctrl+foo"))),
            "Failed to parse shortcut 'ctrl+foo' for unregistration: unknown key 'foo'");

  // The id plays no part in unregistering; the chord can be taken again afterwards.
  ASSERT_EQ(outcome(unregister_plugin_shortcut(app, binding("other", "control+SPACE"))), "ok");
  // Not only the entry in the table has to go but the grab too, or the keys would still be kept
  // from other programs.
  EXPECT_FALSE(grabbed(0x20, keys::kControlMask));
  EXPECT_EQ(outcome(register_plugin_shortcut(app, binding("paste_raw", "ctrl+space"))), "ok");
}

TEST_F(FrameworkBackend, PressAndReleaseReachTheHandlerWhateverTheLockKeys) {
  // F20 serves as the marker that ends a read of the inputs, so handsfree has to be registered
  // although no expected list names it.
  ASSERT_EQ(outcome(register_plugin_shortcut(app, binding("handsfree", "f20"))), "ok");
  ASSERT_EQ(outcome(register_plugin_shortcut(app, binding("transcribe", "ctrl+space"))), "ok");
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));

  // Caps Lock and Num Lock on: the same chord.
  kb.hold_mask(keys::kLockMask | keys::kMod2Mask);
  // Nothing clears the mask afterwards, so the remaining steps of this test run with both locks on
  // as well.
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));

  // Another modifier set, or the key alone, is another shortcut.
  kb.script({"+Control_L", "+Shift_L", "+space", "-space", "-Shift_L", "-Control_L", "+space", "-space"});
  // An empty list also rules out a release that arrives without its press.
  EXPECT_EQ(inputs_until_marker(), Pairs{});

  // The release counts even when the modifier went up first.
  kb.script({"+Control_L", "+space", "-Control_L", "-space"});
  // When Space goes up the Ctrl bit is already gone. A release that had to match the whole chord
  // would be lost here, and the binding would seem to be held down for good.
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(FrameworkBackend, TheHandlerPassesOnlyItsOwnShortcut) {
  // No chord is registered in this test; the callback is called directly with the binding's own
  // shortcut and the one that fired.
  const fw::Shortcut mine = fw::parse_shortcut("ctrl+space").value();
  const fw::Shortcut other = fw::parse_shortcut("ctrl+a").value();
  // The press carries the wrong shortcut and the release the right one. If the press had come
  // through, the first input read would have pressed set to true.
  global_shortcut_callback(app, "transcribe", mine, other, fw::ShortcutState::Pressed);
  global_shortcut_callback(app, "transcribe", mine, mine, fw::ShortcutState::Released);
  auto in = next_input();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->binding_id, "transcribe");
  EXPECT_FALSE(in->pressed) << "the press of another shortcut was dropped";
}

TEST_F(FrameworkBackend, ABindingChangeMovesTheChordOrPutsTheOldOneBack) {
  // Stored before the start-up, which registers the chords found in the settings.
  store([](AppSettings& s) { s.bindings["transcribe"].current_binding = "ctrl+space"; });
  init_plugin_shortcuts(app);
  auto answer = [&](const fw::Result<BindingResponse>& r) { return r.ok() ? r->write_json() : "error: " + r.error(); };
  // This fails in the validation, so it comes back as an error Result.
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", "fn+space")),
            "error: The Fn key is not supported by the framework's global shortcuts; use the own key monitor");
  // This one passes the validation but another default binding holds the chord, so it fails at
  // registration and has to bring the former chord back.
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", "ctrl+shift+space")),
            R"({"success":false,"binding":null,"error":"Failed to register shortcut: Shortcut 'ctrl+shift+space' is already in use"})");
  EXPECT_EQ(load_settings(app).bindings.at("transcribe").current_binding, "ctrl+space");
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "the old chord is back";

  // The answer carries the whole record after the change: current_binding is new and
  // default_binding keeps its value.
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", "super+v")),
            R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl+alt+space","current_binding":"super+v"},"error":null})");
  EXPECT_FALSE(grabbed(0x20, keys::kControlMask));
  EXPECT_TRUE(grabbed('v', keys::kMod4Mask));
  // The A struck while Super is down must give nothing; only V completes the chord.
  kb.script({"+Super_L", "+a", "-a", "+v", "-v", "-Super_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(FrameworkBackend, StartUpRegistersTheDefaultIdsButCancelAndPostProcessing) {
  store([](AppSettings& s) {
    s.post_process_enabled = false;
    s.bindings["transcribe"].current_binding = "ctrl+space";
    // An id found only in the settings: start-up goes through the default ids, so this chord is
    // never registered.
    s.bindings["stray"] = binding("stray", "ctrl+k");
  });
  init_plugin_shortcuts(app);
  EXPECT_TRUE(grabbed(0x20, keys::kControlMask)) << "the stored chord of transcribe";
  EXPECT_TRUE(grabbed('p', keys::kControlMask | keys::kMod1Mask)) << "paste_raw";
  EXPECT_TRUE(grabbed(0xffd1, 0)) << "handsfree";
  EXPECT_FALSE(grabbed(0x20, keys::kControlMask | keys::kMod1Mask | keys::kShiftMask)) << "transcribe_with_post_process";
  EXPECT_FALSE(grabbed(0xff1b, 0)) << "cancel";
  EXPECT_FALSE(grabbed('k', keys::kControlMask)) << "an id without a default";
  // The total catches a grab that the lines above do not ask for by name. It also shows that the
  // lock keys add no entries of their own to the list.
  EXPECT_EQ(src->grabs().size(), 6u);

  // The second start-up runs with the first one's chords still registered. So transcribe collides
  // with its own Ctrl+Space, which this back end refuses even for the same id. Its message also
  // shows that the failure of handsfree did not stop the loop.
  store([](AppSettings& s) { s.bindings["handsfree"].current_binding = "fn+space"; });
  init_plugin_shortcuts(app);
  EXPECT_TRUE(logged("Failed to register shortcut handsfree during init: The Fn key is not supported by the "
                     "framework's global shortcuts; use the own key monitor"));
  EXPECT_TRUE(logged("Failed to register shortcut transcribe during init: Shortcut 'ctrl+space' is already in use"));
}

}  // namespace
}  // namespace tivok::test
