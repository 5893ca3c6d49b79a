// Switching the shortcut back end at run time on the fake key-event source: the bindings move,
// the ones the new back end cannot serve are reset, a key monitor that cannot start falls back to
// the framework; and the post-processing switch.
#include "shortcut/backend_switch.h"

#include <gtest/gtest.h>

#include "commands/shell_commands.h"
#include "fw/global_shortcut.h"
#include "secure_input.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/secure_input_fallback.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, bool>>;
namespace keys = platform::keys;

struct BackendSwitch : ShortcutFixture {
  std::mutex mu;
  std::vector<json> changes;

  void SetUp() override {
    ShortcutFixture::SetUp();
    app.manage(std::make_shared<fw::GlobalShortcut>(app));
    app.manage(std::make_shared<SecureInputState>());
    app.events().listen("settings-changed", [this](const json& p) {
      std::lock_guard lock(mu);
      changes.push_back(p);
    });
    store([](AppSettings& s) {
      s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
      s.post_process_enabled = false;
      s.bindings["handsfree"].current_binding = "f20";
      s.bindings["transcribe"].current_binding = "ctrl+space";
    });
  }
  std::string answer(const fw::Result<ImplementationChangeResult>& r) { return r.ok() ? r->write_json() : r.error(); }
  std::string stored(const std::string& id) { return load_settings(app).bindings.at(id).current_binding; }
  std::vector<json> settings_changes() {
    std::lock_guard lock(mu);
    return changes;
  }
  void press_ctrl_space() { kb.script({"+Control_L", "+space", "-space", "-Control_L"}); }
};

TEST_F(BackendSwitch, MovesTheBindingsBothWaysAndResetsWhatTheNewOneCannotServe) {
  ASSERT_TRUE(start_kelvo_keys_backend(app).ok());
  store([](AppSettings& s) {
    s.bindings["paste_last"].current_binding = "ctrl_left+v";  // only the key monitor reads sides
    s.bindings["stray"] = {"stray", "Stray", "", "ctrl+k", "ctrl+k"};
  });
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "kelvo_keys")), R"({"success":true,"reset_bindings":[]})");
  EXPECT_TRUE(settings_changes().empty());

  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "framework")),
            R"({"success":true,"reset_bindings":["paste_last"]})");
  EXPECT_EQ(get_keyboard_implementation(app), "framework");
  EXPECT_EQ(stored("paste_last"), "ctrl+alt+shift+v");
  EXPECT_TRUE(logged("Shortcut 'paste_last' (ctrl_left+v) is invalid for framework: Failed to parse shortcut "
                     "'ctrl_left+v': unknown key 'ctrl_left'. Resetting to default."));
  EXPECT_EQ(count_logged("Switching keyboard implementation from kelvo_keys to framework"), 1u);
  ASSERT_EQ(settings_changes().size(), 1u);
  EXPECT_EQ(settings_changes()[0].dump(), R"({"setting":"keyboard_implementation","value":"framework"})");
  EXPECT_TRUE(logged("Keyboard implementation switched to framework"));
  press_ctrl_space();
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "through the plugin";
  auto plugin = app.try_state<fw::GlobalShortcut>();
  EXPECT_FALSE(plugin->is_registered(fw::parse_shortcut("ctrl+k").value())) << "an id without a default";
  EXPECT_FALSE(plugin->is_registered(fw::parse_shortcut("ctrl+alt+shift+space").value())) << "post-processing is off";

  // Back: the running key monitor is reused and the bindings are checked for it.
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "kelvo_keys")), R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(settings_changes().size(), 2u);
  EXPECT_FALSE(plugin->is_registered(fw::parse_shortcut("ctrl+space").value()));
  press_ctrl_space();
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "through the key monitor";
}

TEST_F(BackendSwitch, AnFnChordIsResetToTheDefaultWhichTheFrameworkTakes) {
  store([](AppSettings& s) { s.bindings["handsfree"].current_binding = "fn+space"; });
  ASSERT_TRUE(start_kelvo_keys_backend(app).ok());
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "framework")),
            R"({"success":true,"reset_bindings":["handsfree"]})");
  EXPECT_EQ(stored("handsfree"), "ctrl+alt+h");
  EXPECT_TRUE(app.try_state<fw::GlobalShortcut>()->is_registered(fw::parse_shortcut("ctrl+alt+h").value()));
  EXPECT_EQ(count_logged("Failed to register shortcut 'handsfree' for framework: The Fn key is not supported by the "
                         "framework's global shortcuts; use the own key monitor"),
            0u);
}

TEST_F(BackendSwitch, AnUnknownNameMeansTheFramework) {
  ASSERT_TRUE(start_kelvo_keys_backend(app).ok());
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "Kelvo_Keys")), R"({"success":true,"reset_bindings":[]})");
  EXPECT_TRUE(logged("Invalid keyboard implementation 'Kelvo_Keys', defaulting to framework"));
  EXPECT_EQ(get_keyboard_implementation(app), "framework");
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "nonsense")), R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(settings_changes().size(), 1u) << "the second request changed nothing";
}

TEST_F(BackendSwitch, AKeyMonitorThatCannotStartRevertsToTheFramework) {
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  init_plugin_shortcuts(app);  // the plugin's tap is open before the display goes
  src->fail_open("cannot open the X display ''");
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "kelvo_keys")),
            "Failed to initialize KelvoKeys: Failed to create HotkeyManager: Failed to create event tap: cannot open "
            "the X display ''. Reverted to the framework's global shortcuts.");
  EXPECT_EQ(get_keyboard_implementation(app), "framework");
  EXPECT_EQ(app.try_state<KelvoKeysState>(), nullptr) << "the dead key monitor is not kept";
  EXPECT_TRUE(settings_changes().empty());
  press_ctrl_space();
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "registered again";

  // A later switch starts the key monitor anew.
  src->fail_open("");
  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "kelvo_keys")), R"({"success":true,"reset_bindings":[]})");
  ASSERT_NE(app.try_state<KelvoKeysState>(), nullptr);
  EXPECT_TRUE(app.try_state<KelvoKeysState>()->wait_started().ok());
  EXPECT_TRUE(settings_changes().empty()) << "the start-up registered the bindings itself";
  press_ctrl_space();
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(BackendSwitch, SwitchingToTheFrameworkDuringASustainedEpisodeFreesTheShadowsFirst) {
  // Shadows on the plugin while the key monitor is the back end (not running here, so its
  // unregistrations fail and are only logged).
  app.manage(std::make_shared<ShortcutsInitialized>());
  auto secure = app.try_state<SecureInputState>();
  secure->sustained = true;
  reconcile_secure_input_fallback(app);
  ASSERT_EQ(json::parse(secure_input_status_json(app))["fallback_active"], true);

  EXPECT_EQ(answer(change_keyboard_implementation_setting(app, "framework")), R"({"success":true,"reset_bindings":[]})");
  EXPECT_FALSE(logged("Failed to register shortcut 'transcribe' for framework: Shortcut 'ctrl+space' is already in use"));
  EXPECT_EQ(json::parse(secure_input_status_json(app))["fallback_active"], false);
  press_ctrl_space();
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(BackendSwitch, PostProcessingRegistersItsBindingSilently) {
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  auto plugin = app.try_state<fw::GlobalShortcut>();
  const fw::Shortcut chord = fw::parse_shortcut("ctrl+alt+shift+space").value();
  change_post_process_enabled_setting(app, true);
  EXPECT_TRUE(load_settings(app).post_process_enabled);
  EXPECT_TRUE(plugin->is_registered(chord));
  change_post_process_enabled_setting(app, true);
  EXPECT_TRUE(plugin->is_registered(chord)) << "the second registration fails and changes nothing";
  change_post_process_enabled_setting(app, false);
  EXPECT_FALSE(load_settings(app).post_process_enabled);
  EXPECT_FALSE(plugin->is_registered(chord));
  EXPECT_TRUE(settings_changes().empty());
}

}  // namespace
}  // namespace tivok::test
