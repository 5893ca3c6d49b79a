// The application commands of the shell through the command registry, the laptop test on a fake
// power-supply folder, the first-appearance rule and the start-up settings copy.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/app_commands.h"
#include "commands/shell_commands.h"
#include "shortcut/arming.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "shell/core_services.h"
#include "shell/setup_app.h"
#include "temp_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::TempDir;

// Writes one entry of a fake power-supply folder. The `scope` file is made only for a non-empty
// `scope`, so a case can also show an entry that has no such file.
void supply(const fs::path& root, const std::string& name, const std::string& type, const std::string& scope = "") {
  fs::create_directories(root / name);
  std::ofstream(root / name / "type") << type << "\n";
  if (!scope.empty()) std::ofstream(root / name / "scope") << scope << "\n";
}

// A `Battery` entry counts when its `scope` is absent or `System`, and does not when it is
// `Device`. The mouse's battery therefore gives false although its type is the same as BAT0's.
TEST(IsLaptop, ABatteryOfTheMachineMakesALaptop) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool laptop;
  };
  const std::vector<Case> cases{
      {"mains only", [](const fs::path& r) { supply(r, "AC", "Mains"); }, false},
      {"a battery", [](const fs::path& r) { supply(r, "AC", "Mains"), supply(r, "BAT0", "Battery"); }, true},
      {"a mouse's battery", [](const fs::path& r) { supply(r, "hidpp_battery_0", "Battery", "Device"); }, false},
      {"a system battery", [](const fs::path& r) { supply(r, "BAT1", "Battery", "System"); }, true},
      {"empty", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own, named after it. In a shared one the BAT0 of the second
    // case would still be there for the mouse's case and turn its answer to true.
    const fs::path root = dir.path / c.name;
    fs::create_directories(root);
    c.make(root);
    auto r = is_laptop_at(root);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.laptop);
  }
  // A folder that does not exist is an error, unlike the empty one above, which is a plain false.
  EXPECT_FALSE(is_laptop_at(dir.path / "missing").ok());
}

class ShellCommands : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    // Its own store: the process-wide one would stay in the first test's folder.
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
  }
  // Takes `env` by value: the registry gets a copy, so a test can go on using its own
  // `env.shortcuts`, but a field changed after this call no longer reaches the commands.
  void start(ShellCommandsEnv env) {
    register_app_commands(app);
    register_shell_commands(app, std::move(env));
  }
  // Goes through the registry by command name. On failure the answer's `value()` is the error
  // text, which is what the tests of messages compare.
  fw::Answer call(const std::string& name, json args = json::object()) {
    return app.commands().call(app, name, std::move(args));
  }
  // Declared before `app`: members are destroyed in reverse order, so the app and the store it
  // manages go before the folder they work in.
  TempDir dir;
  fw::App app;
  // The hooks of the shortcut tests append their names here, so one comparison checks which of
  // them ran, in what order and how often.
  std::vector<std::string> calls;
};

TEST_F(ShellCommands, AFailingKeyMonitorFallsBackToTheFrameworkOnceAndForAll) {
  ShellCommandsEnv env;
  env.shortcuts.init_kelvo_keys = [this](fw::App&) -> fw::Result<void> {
    calls.push_back("kelvo");
    return fw::err("no key monitor");
  };
  env.shortcuts.init_plugin_shortcuts = [this](fw::App&) { calls.push_back("plugin"); };
  env.shortcuts.reconcile_secure_input_fallback = [this](fw::App&) { calls.push_back("reconcile"); };
  start(env);
  // The failing hook is tried only with this implementation selected; with another default the
  // test would not reach the fallback.
  ASSERT_EQ(load_settings(app).keyboard_implementation, KeyboardImplementation::KelvoKeys);
  EXPECT_TRUE(call("initialize_shortcuts").ok);
  EXPECT_TRUE(call("initialize_shortcuts").ok);
  // The first call tries kelvo, fails, then runs plugin and reconcile, and still answers ok. The
  // second call adds nothing, hence three entries and not four or more.
  EXPECT_EQ(calls, (std::vector<std::string>{"kelvo", "plugin", "reconcile"}));
  // The settings are loaded afresh here, so this checks that the fallback was stored.
  EXPECT_EQ(load_settings(app).keyboard_implementation, KeyboardImplementation::Framework);
}

TEST_F(ShellCommands, TheStartArmsTheStoredBindingsOnlyOnceOnboardingIsCompleteAndThePageCallChangesNothing) {
  ShellCommandsEnv env;
  env.shortcuts.init_kelvo_keys = [this](fw::App&) -> fw::Result<void> {
    calls.push_back("kelvo");
    return {};
  };
  env.shortcuts.init_plugin_shortcuts = [this](fw::App&) { calls.push_back("plugin"); };
  env.shortcuts.reconcile_secure_input_fallback = [this](fw::App&) { calls.push_back("reconcile"); };
  start(env);
  EXPECT_FALSE(arm_shortcuts_at_start(app, env.shortcuts)) << "a first run waits for the onboarding";
  EXPECT_TRUE(calls.empty());
  // The refused start must not leave the state behind that marks the shortcuts as armed, or the
  // arming after the onboarding would be skipped.
  EXPECT_EQ(app.try_state<ShortcutsInitialized>(), nullptr);

  AppSettings s = load_settings(app);
  s.onboarding_completed = true;
  ASSERT_TRUE(save_settings(app, s).ok());
  // The start and the page's call race; the shortcuts are armed once.
  std::thread at_start([&] { EXPECT_TRUE(arm_shortcuts_at_start(app, env.shortcuts)); });
  EXPECT_TRUE(call("initialize_shortcuts").ok);
  // `calls` has no lock, so the thread must have ended before the vector is read. The call after
  // the join is then certainly a repeat.
  at_start.join();
  EXPECT_TRUE(call("initialize_shortcuts").ok);
  // The same list results whichever side wins the race: one kelvo, which succeeds, so plugin is
  // absent, then one reconcile.
  EXPECT_EQ(calls, (std::vector<std::string>{"kelvo", "reconcile"}));
  EXPECT_NE(app.try_state<ShortcutsInitialized>(), nullptr);
}

TEST_F(ShellCommands, AnswersAndErrorTexts) {
  ShellCommandsEnv env;
  // Set before `start`, which copies `env`. The answer of `is_laptop` then depends on the fake
  // BAT0 and not on the machine running the test.
  env.power_supply_dir = dir.path / "power";
  supply(env.power_supply_dir, "BAT0", "Battery");
  start(env);
  EXPECT_EQ(call("is_laptop").value(), json(true));
  EXPECT_EQ(call("check_apple_intelligence_available").value(), json(false));
  auto reset = call("reset_accessibility_permission");
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.value(), json("Linux has no accessibility permission to reset: the shortcuts and the paste need none"));
  // No display in this process: the synthesiser cannot be made.
  const char* display = std::getenv("DISPLAY");
  // Copied into a string because the pointer from `getenv` may no longer be valid once the
  // variable is unset.
  std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  auto synth = call("initialize_key_synthesis");
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(synth.ok);
  EXPECT_EQ(synth.value(), json("Failed to initialize input system: no X display (DISPLAY is not set)"));
  // No opener plugin in this application.
  EXPECT_EQ(call("open_app_data_dir").value(), json("Failed to open app data directory: no opener is available"));
}

TEST_F(ShellCommands, UpdateCheckIsEmittedOnlyWhenEnabled) {
  start({});
  int emitted = 0;
  app.events().listen("check-for-updates", [&](const json& payload) {
    EXPECT_TRUE(payload.is_null());
    ++emitted;
  });
  EXPECT_TRUE(call("trigger_update_check").ok);
  // Loaded, changed and saved whole, so that only the update switch differs between the two calls.
  AppSettings s = load_settings(app);
  s.update_checks_enabled = false;
  ASSERT_TRUE(save_settings(app, s).ok());
  EXPECT_TRUE(call("trigger_update_check").ok);
  // Both calls answer ok, but only the first, made with the setting still at its default, emits
  // the event.
  EXPECT_EQ(emitted, 1);
}

// The window starts hidden when the setting or the flag asks for it, the tray icon is enabled and
// `no_tray` is not given. For example, {true, true, false, true} asks for a hidden start, yet
// `no_tray` makes the window show.
TEST(FirstAppearance, HiddenOnlyWithAVisibleTrayAndAHiddenStart) {
  struct Case {
    bool tray, start_hidden_setting, start_hidden_flag, no_tray, hidden;
  };
  const std::vector<Case> cases{
      {true, true, false, false, true},  {true, false, true, false, true},  {true, false, false, false, false},
      {true, true, false, true, false},  {false, true, false, false, false}, {false, false, true, false, false},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.show_tray_icon = c.tray;
    s.start_hidden = c.start_hidden_setting;
    CliArgs a;
    a.start_hidden = c.start_hidden_flag;
    a.no_tray = c.no_tray;
    EXPECT_EQ(main_window_starts_hidden(s, a), c.hidden)
        << c.tray << c.start_hidden_setting << c.start_hidden_flag << c.no_tray;
  }
}

TEST(StartupSettings, DebugForcesTraceInTheCopyOnly) {
  AppSettings stored;
  stored.log_level = LogLevel::Warn;
  CliArgs args;
  args.debug = true;
  const AppSettings copy = startup_settings(stored, args);
  EXPECT_EQ(copy.log_level, LogLevel::Trace);
  EXPECT_TRUE(copy.debug_mode);
  // `stored` still gives Warn here, which also shows that the call with `debug` did not change it.
  EXPECT_EQ(startup_settings(stored, CliArgs{}).log_level, LogLevel::Warn);
}

// In these cases Verbatim never warms up, Light with Local does so even when the file is missing,
// and Clean with Auto does so only when the file exists. Clean with AppleIntelligence or Off does
// not, though the file is present.
TEST(FormatterWarmUp, FollowsModeAndBackend) {
  TempDir dir;
  // One byte is enough: the decision rests on the file's existence, not on its being a loadable
  // model.
  std::ofstream(dir.path / "present.gguf") << "x";
  struct Case {
    FormatMode mode;
    FormatBackend backend;
    const char* file;
    bool warm;
  };
  const std::vector<Case> cases{
      {FormatMode::Verbatim, FormatBackend::Local, "present.gguf", false},
      {FormatMode::Light, FormatBackend::Local, "missing.gguf", true},
      {FormatMode::Clean, FormatBackend::Auto, "missing.gguf", false},
      {FormatMode::Clean, FormatBackend::Auto, "present.gguf", true},
      {FormatMode::Clean, FormatBackend::AppleIntelligence, "present.gguf", false},
      {FormatMode::Clean, FormatBackend::Off, "present.gguf", false},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.format_mode = c.mode;
    s.format_backend = c.backend;
    s.format_local_model = c.file;
    EXPECT_EQ(formatter_warm_up_wanted(s, dir.path), c.warm) << static_cast<int>(c.mode) << " " << c.file;
  }
  // A setting that is not a plain file name counts as a missing model, even where the path exists.
  fs::create_directories(dir.path / "formatter");
  AppSettings outside;
  outside.format_mode = FormatMode::Clean;
  outside.format_backend = FormatBackend::Auto;
  outside.format_local_model = "../present.gguf";
  // From `formatter`, the name leads back to the present.gguf made at the top. Without this check
  // the false below could come from a file that is simply missing, and not from the rule on names.
  ASSERT_TRUE(fs::exists(dir.path / "formatter" / outside.format_local_model));
  EXPECT_FALSE(formatter_warm_up_wanted(outside, dir.path / "formatter"));
}

}  // namespace
}  // namespace tivok
