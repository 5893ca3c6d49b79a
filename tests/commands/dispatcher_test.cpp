// The dispatcher over a real application object and settings store: routing, argument errors,
// the callers it accepts, and asynchronous bodies running beside synchronous ones.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "commands/app_commands.h"
#include "base/log.h"
#include "logging.h"
#include "settings/store.h"
#include "support/stand_in_commands.h"

namespace {

using namespace tivok;
using nlohmann::json;
namespace fs = std::filesystem;
using Mode = fw::CommandRegistry::Mode;

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's settings file.
    dir = fs::temp_directory_path() / ("tivok-dispatch-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died early may have left settings under this very
    // name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    register_app_commands(app);
  }
  void TearDown() override {
    // The store writes a debounced change on its own thread: written now, not during the removal.
    if (auto s = fw::KvStore::open(dir / "settings_store.json"); s.ok()) EXPECT_TRUE(s.value()->flush().ok());
    // The app is still alive here, as fixture members are destroyed after TearDown; hence the
    // flush before the removal.
    fs::remove_all(dir);
  }

  // The commands this test does not register get stand-ins that read their declared arguments.
  void complete() {
    // Names that already have a body keep it, which lets a test put its own body in place first.
    test::add_stand_in_bodies(app, registry.commands);
    ASSERT_TRUE(check_command_registry(app, registry.commands).ok());
  }

  // As the transport hands a call over: token checked, window label from the page.
  fw::Answer call(std::string name, json args = json::object(), std::string window = "main", bool token = true) {
    fw::Invocation inv;
    inv.name = std::move(name);
    inv.args = std::move(args);
    inv.window = std::move(window);
    inv.token_verified = token;
    // await blocks until the answer is there, so synchronous and asynchronous commands read alike
    // in a test. To keep a command in flight, set inv.reply and call dispatch_command directly.
    return fw::CommandRegistry::await([this](fw::Invocation i) { return dispatch_command(app, std::move(i)); },
                                      std::move(inv));
  }

  fs::path dir;
  fw::App app;
  TypedRegistry registry;
};

TEST_F(Dispatcher, RoutesEveryTableNameAndNothingElse) {
  complete();
  // A literal, not registry.commands.size(): a command added to or dropped from the table shows up
  // here, and the number has to be changed with it.
  EXPECT_EQ(app.commands().size(), 184u);
  for (const auto& d : registry.commands) {
    EXPECT_TRUE(app.commands().contains(d.name)) << d.name;
    EXPECT_EQ(*app.commands().mode_of(d.name), d.async ? Mode::Async : Mode::Sync) << d.name;
  }
  // Near misses: wrong case, a trailing space, one letter short, one letter too many, and empty.
  // Lookup is by exact name, without trimming or prefix matching. The empty name gives "Command
  // not found", with two spaces.
  for (const char* name : {"Is_laptop", "is_laptop ", "is_lapto", "get_app_settingsx", ""}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value(), fmt::format("Command {} not found", name));
  }
}

TEST_F(Dispatcher, AnswersAndArgumentErrors) {
  complete();
  struct Case {
    const char* command;
    json args;
    bool ok;
    json answer;
  };
  const Case cases[] = {
      {"is_portable", json::object(), true, false},
      {"is_laptop", json::object(), false, test::stand_in_answer("is_laptop")},
      {"set_selected_microphone", json::object(), false, "command set_selected_microphone missing required key deviceName"},
      {"set_selected_microphone", {{"device_name", "USB"}}, false,
       "command set_selected_microphone missing required key deviceName"},
      {"set_selected_microphone", {{"deviceName", "USB"}}, false, test::stand_in_answer("set_selected_microphone")},
      {"update_screen_context", {{"enabled", "yes"}}, false,
       "invalid args `enabled` for command `update_screen_context`: invalid type: string \"yes\", expected a boolean"},
      {"set_selected_channel", json::object(), false, test::stand_in_answer("set_selected_channel")},
      {"set_selected_channel", {{"channel", nullptr}}, false, test::stand_in_answer("set_selected_channel")},
      {"set_selected_channel", {{"channel", 70000}}, false,
       "invalid args `channel` for command `set_selected_channel`: invalid value: integer `70000`, expected u16"},
      {"set_format_mode", {{"mode", "wild"}}, false,
       "invalid args `mode` for command `set_format_mode`: unknown variant `wild`, expected one of `verbatim`, "
       "`light`, `clean`, `polished`"},
      {"set_overlay_dragged_position", {{"centerX", 1}, {"centerY", 2}, {"width", 3}}, false,
       "command set_overlay_dragged_position missing required key height"},
      {"get_entry_apps", {{"ids", {1, "two"}}}, false,
       "invalid args `ids` for command `get_entry_apps`: invalid type: string \"two\", expected i64"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    // A bad argument is an ordinary failure; refused marks a caller that is not accepted.
    EXPECT_FALSE(a.refused);
    EXPECT_EQ(a.value(), c.answer) << c.command << " " << c.args;
  }
  auto settings = call("get_app_settings", {{"undeclared", 1}});
  ASSERT_TRUE(settings.ok) << "undeclared keys are ignored";
  EXPECT_TRUE(settings.value().contains("log_level"));
}

TEST_F(Dispatcher, SettingsBodiesStoreTheirValue) {
  complete();
  ASSERT_TRUE(call("update_screen_context", {{"enabled", true}}).ok);
  EXPECT_TRUE(load_settings(app).screen_context);
  // The string is not converted to a boolean. It says the opposite of the stored true, so a value
  // applied by mistake would be seen in the next check.
  EXPECT_FALSE(call("update_screen_context", {{"enabled", "false"}}).ok);
  EXPECT_TRUE(load_settings(app).screen_context) << "a refused call changed the setting";

  // The name and the number mean the same level, but the number is not what FILE_LOG_LEVEL holds:
  // 4 comes in, LogLevel::Warn is stored and the file level becomes 2.
  for (json level : {json("WARN"), json(4)}) {
    // Set to another value in each round, or the second round would pass on the 2 left by the
    // first.
    FILE_LOG_LEVEL = 5;
    auto a = call("set_log_level", {{"level", level}});
    ASSERT_TRUE(a.ok) << level;
    EXPECT_EQ(a.value(), nullptr);
    EXPECT_EQ(FILE_LOG_LEVEL.load(), 2) << level;
    EXPECT_EQ(load_settings(app).log_level, LogLevel::Warn);
  }
  // 0 and 6 lie outside the accepted numbers; the others are a fraction, an unknown name and a
  // wrong type.
  for (json level : {json(0), json(6), json(2.5), json("verbose"), json(true)}) {
    auto a = call("set_log_level", {{"level", level}});
    EXPECT_FALSE(a.ok) << level;
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The rest
    // of the message depends on the value.
    EXPECT_EQ(a.value().get<std::string>().rfind("invalid args `level` for command `set_log_level`: ", 0), 0u)
        << a.text;
    EXPECT_EQ(load_settings(app).log_level, LogLevel::Warn);
  }
  // FILE_LOG_LEVEL belongs to the process and not to the fixture, so the next test would otherwise
  // start with the level set here.
  FILE_LOG_LEVEL = 4;
}

TEST_F(Dispatcher, AcceptsOnlyOurWindowsOverTheTokenCheckedTransport) {
  complete();
  struct Case {
    const char* window;
    const char* command;
    bool token;
    bool refused;
  };
  // The overlay has a narrower set of commands than main: get_log_dir_path passes from one and is
  // refused from the other. An empty or unknown label is refused even for is_portable, and main
  // without a checked token is refused as well.
  const Case cases[] = {
      {"main", "get_log_dir_path", true, false},
      {"main", "get_log_dir_path", false, true},
      {"recording_overlay", "get_app_settings", true, false},
      {"recording_overlay", "cancel_operation", true, false},
      {"recording_overlay", "set_overlay_dragged_position", true, false},
      {"recording_overlay", "set_overlay_shape", true, false},
      {"recording_overlay", "get_log_dir_path", true, true},
      {"recording_overlay", "change_post_process_api_key_setting", true, true},
      {"", "is_portable", true, true},
      {"settings", "is_portable", true, true},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, json::object(), c.window, c.token);
    // The calls carry no arguments, so an accepted one may still fail, as
    // set_overlay_dragged_position does for its missing keys. Thus ok is checked for refused calls
    // alone.
    EXPECT_EQ(a.refused, c.refused) << c.window << " " << c.command << " " << c.token << ": " << a.text;
    if (a.refused) {
      EXPECT_FALSE(a.ok);
    }
  }
}

TEST_F(Dispatcher, AnAsynchronousBodyDoesNotDelayASynchronousCommand) {
  std::promise<void> release;
  // A shared_future can be copied into the lambda, which keeps the body itself copyable.
  std::shared_future<void> released = release.get_future().share();
  app.commands().add("get_available_microphones", Mode::Async, [released](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    released.wait();
    return json::array();
  });
  complete();
  std::promise<fw::Answer> slow;
  fw::Invocation inv;
  inv.name = "get_available_microphones";
  inv.token_verified = true;
  inv.reply = [&slow](fw::Answer a) { slow.set_value(std::move(a)); };
  auto slow_answer = slow.get_future();
  // If the body ran on this thread the call would never return, because release is set further
  // down.
  ASSERT_TRUE(dispatch_command(app, std::move(inv)));
  EXPECT_TRUE(call("is_portable").ok) << "the synchronous call waited for the asynchronous one";
  // A wait of zero is a poll. Timeout shows the slow body was still held back when is_portable had
  // already answered.
  EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  auto a = slow_answer.get();
  EXPECT_TRUE(a.ok) << "a registered body is used, not a stand-in";
  EXPECT_EQ(a.value(), json::array());
}

TEST_F(Dispatcher, RefusesBodiesOutsideTheTableOrInTheWrongMode) {
  fw::App other;
  // The table has this command as asynchronous, so the mode is the mismatch the check has to find.
  other.commands().add("get_available_microphones", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    return json::array();
  });
  test::add_stand_in_bodies(other, registry.commands);
  auto r = check_command_registry(other, registry.commands);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "`get_available_microphones` is registered synchronous");
  fw::App third;
  third.commands().add("whoami", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> { return json(1); });
  // With the rest filled in, the extra name is all that is left to complain about.
  test::add_stand_in_bodies(third, registry.commands);
  EXPECT_EQ(check_command_registry(third, registry.commands).error(),
            "`whoami` is registered but is not an interface command");
  // A command of the table without a body stops the start.
  fw::App fourth;
  register_app_commands(fourth);
  EXPECT_EQ(check_command_registry(fourth, registry.commands).error(), "`change_binding` has no body");
}

TEST_F(Dispatcher, NeverLogsAnAnswer) {
  // One body puts the key into a successful answer and the other into an error, to cover both
  // kinds of outcome.
  app.commands().add("get_diagnostics", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    return json("api key sk-test-0123456789");
  });
  app.commands().add("fetch_post_process_models", Mode::Async, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    return fw::err("401 for key sk-test-0123456789");
  });
  complete();
  // A line may be logged from the thread of the asynchronous body while this one is logging too.
  std::mutex mu;
  std::vector<std::string> lines;
  int out = fw::log::add_output([&](const fw::log::Record&, const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  EXPECT_TRUE(call("get_diagnostics").ok);
  EXPECT_FALSE(call("fetch_post_process_models", {{"providerId", "openai"}}).ok);
  // The output refers to locals of this test, and lines is read below without the lock, so it has
  // to be removed first.
  fw::log::remove_output(out);
  bool traced = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("sk-test"), std::string::npos) << l;
    // Without this the loop would also pass on an empty log.
    traced |= l.find("get_diagnostics") != std::string::npos;
  }
  EXPECT_TRUE(traced) << "the dispatcher logged nothing at all";
}

}  // namespace
