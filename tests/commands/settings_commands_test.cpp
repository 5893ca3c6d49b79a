// The commands that read or change single settings, over a real store and an in-process keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/app_commands.h"
#include "settings/store.h"
#include "support/held_credentials.h"

namespace {

using namespace tivok;
using nlohmann::json;
namespace fs = std::filesystem;

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-settings-cmd-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    backend = std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(), keyring);
    app.manage(backend);
    register_app_commands(app);
  }
  void TearDown() override {
    // The store writes a debounced change on its own thread: written now, not during the removal.
    if (auto s = fw::KvStore::open(dir / "settings_store.json"); s.ok()) EXPECT_TRUE(s.value()->flush().ok());
    fs::remove_all(dir);
  }

  fw::Answer call(const std::string& name, json args = json::object(), std::string window = "main") {
    return app.commands().call(app, name, std::move(args), std::move(window));
  }

  fs::path dir;
  std::shared_ptr<platform::MemoryCredentialStore> keyring = platform::make_memory_credential_store();
  std::shared_ptr<SettingsBackend> backend;
  fw::App app;
};

TEST_F(SettingsCommands, OnlyTheMainWindowReceivesTheApiKeys) {
  ASSERT_TRUE(backend->update([](AppSettings& s) { s.post_process_api_keys.keys["openai"] = "sk-main-only"; }).ok());
  struct Case {
    const char* window;
    const char* key;
  };
  for (const Case& c : {Case{"main", "sk-main-only"}, Case{"recording_overlay", ""}, Case{"", ""}}) {
    auto a = call("get_app_settings", json::object(), c.window);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value()["post_process_api_keys"]["openai"], c.key) << "window '" << c.window << "'";
  }
  EXPECT_EQ(keyring->get("openai").value(), "sk-main-only") << "answering the overlay changed nothing stored";
}

// The settings page gets its answer while the keyring is still silent, the known keys in it; once
// the keyring answers, the windows are told to read again, and the key is in the next answer.
TEST_F(SettingsCommands, TheMainWindowsAnswerDoesNotWaitForTheKeyring) {
  ASSERT_TRUE(keyring->set("openai", "sk-late").ok());
  auto held = std::make_shared<tivok::test::HeldGets>(keyring);
  fw::App page_app;
  page_app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "held_store.json").value(), held));
  register_app_commands(page_app);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;
  page_app.events().subscribe_window("main", [&](const std::string& name, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mu);
    heard.push_back(name + " " + payload.dump());
    cv.notify_all();
  });

  auto first = page_app.commands().call(page_app, "get_app_settings", json::object(), "main");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value()["post_process_api_keys"]["openai"], "") << "not known yet";
  held->wait_for_a_call();  // the background read asks meanwhile
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(heard.empty());
  }
  held->release();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !heard.empty(); });
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].rfind("settings-changed {\"setting\":\"post_process_api_keys\",\"value\":{", 0), 0u) << heard[0];
    EXPECT_EQ(heard[0].find("sk-late"), std::string::npos) << "the event carries no key";
  }
  auto later = page_app.commands().call(page_app, "get_app_settings", json::object(), "main");
  ASSERT_TRUE(later.ok) << later.text;
  EXPECT_EQ(later.value()["post_process_api_keys"]["openai"], "sk-late");
  auto overlay = page_app.commands().call(page_app, "get_app_settings", json::object(), "recording_overlay");
  EXPECT_EQ(overlay.value()["post_process_api_keys"]["openai"], "");
}

TEST_F(SettingsCommands, ChangesAreSavedUnderTheSettingsLockAndFailuresAnswered) {
  // Each command against a stream of unrelated changes: neither may undo the other.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop; ++i)
      ASSERT_TRUE(backend->update([&](AppSettings& s) { s.custom_words.push_back("w" + std::to_string(i)); }).ok());
  });
  const char* levels[] = {"trace", "info", "warn", "error", "debug"};
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(call("set_log_level", {{"level", levels[i % 5]}}).ok);
    ASSERT_TRUE(call("update_screen_context", {{"enabled", i % 2 == 0}}).ok);
    AppSettings s = backend->load();
    EXPECT_EQ(s.log_level, parse_enum<LogLevel>(levels[i % 5]).value()) << i;
    EXPECT_EQ(s.screen_context, i % 2 == 0) << i;
  }
  stop = true;
  other.join();
  size_t words = backend->load().custom_words.size();
  for (size_t i = 0; i < words; ++i) EXPECT_EQ(backend->load().custom_words[i], "w" + std::to_string(i));

  // Refused changes are taken back: the next read shows the stored values, and the file gets
  // them, not the refused ones, once it can be written again.
  auto shown = [&] {
    auto a = call("get_app_settings");
    return std::pair{a.value()["log_level"], a.value()["screen_context"]};
  };
  const auto stored = shown();
  ASSERT_EQ(stored, (std::pair{json("debug"), json(true)}));
  fs::create_directory(dir / "settings_store.json.tmp");  // the file can no longer be replaced
  for (auto [name, args] : {std::pair{"set_log_level", json{{"level", "info"}}},
                            std::pair{"update_screen_context", json{{"enabled", false}}}}) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_NE(a.text.find("Failed to save settings"), std::string::npos) << a.text;
    EXPECT_EQ(shown(), stored) << name;
  }
  fs::remove(dir / "settings_store.json.tmp");
  ASSERT_TRUE(backend->store().flush().ok());
  std::ifstream in(dir / "settings_store.json");
  const json on_disk = json::parse(in)["settings"];
  EXPECT_EQ(on_disk["log_level"], "debug");
  EXPECT_EQ(on_disk["screen_context"], true);
}

}  // namespace
