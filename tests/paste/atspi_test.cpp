// The accessibility helpers through AT-SPI against the GTK paste target. Runs inside a private
// D-Bus session, where the accessibility bus is started on demand.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "accessibility.h"
#include "focus_context.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "tivok/learn/watcher.h"
#include "x_session.h"

namespace tivok::testing {
namespace {

namespace fs = std::filesystem;

// Reads a real GTK entry in another process through AT-SPI, on a private X server. The fixture
// starts the server, opens a temporary settings store and launches the target; tests then steer
// the target with text commands and wait for its reply line before reading. The accessibility
// service is left to each test, so that one of them can run without it. Since the accessibility
// tree lags behind the target's replies, values are polled until they match.
class AtspiFocus : public ::testing::Test {
 protected:
  // The order matters: the server must run before its display name is known, and the target needs
  // that display. The process id in the folder name keeps parallel runs apart.
  void SetUp() override {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside dbus-run-session";
    ASSERT_TRUE(x.start());
    setenv("DISPLAY", x.display.c_str(), 1);
    dir = fs::temp_directory_path() / ("tivok-atspi-" + std::to_string(getpid()));
    fs::create_directories(dir);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, x.display));
    ASSERT_TRUE(target.wait_line("focused"));
  }
  void TearDown() override {
    // Flushed while the store's folder still exists; the removal after it reports errors through
    // ec instead of throwing.
    fw::KvStore::flush_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The focused field's value and title once the target's tree shows `value` (the target
  // registers with the accessibility bus a moment after it maps its window).
  std::pair<std::optional<std::string>, std::optional<std::string>> read_until(const std::optional<std::string>& value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto got = focused_window_title(app);
      // A title is required along with the value, because a target not yet in the tree also reads
      // as no value, which would pass for the password case. After the deadline the last reading
      // is returned, and the caller's own check fails on it.
      if (got.first == value && got.second || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Members are destroyed in reverse order, so the server outlives the target that is connected to
  // it.
  Xvfb x;
  fs::path dir;
  fw::App app;
  PasteTarget target;
};

TEST_F(AtspiFocus, ReadsTheFocusedEntryAndTitleButNeverAPasswordField) {
  app.manage(std::make_shared<AccessibilityService>(AccessibilityService{platform::make_atspi_accessibility()}));
  target.send("select Deploy the Kubernetes cluster");
  ASSERT_TRUE(target.wait_line("selected"));
  auto [value, title] = read_until("Deploy the Kubernetes cluster");
  EXPECT_EQ(value, std::optional<std::string>("Deploy the Kubernetes cluster"));
  EXPECT_EQ(title, std::optional<std::string>("Paste target"));

  (void)take_focus_context_words();
  (void)settings_backend(&app).update([](AppSettings& s) { s.screen_context = true; });
  refresh_focus_context(app);
  // Terms from the value come first, then those from the title. The lower-case "cluster" is kept
  // from the short value, but "target" is not taken from the title.
  EXPECT_EQ(take_focus_context_words(), (std::vector<std::string>{"Deploy", "Kubernetes", "cluster", "Paste"}));

  target.send("password");
  ASSERT_TRUE(target.wait_line("password"));
  auto [secret, title2] = read_until(std::nullopt);
  EXPECT_EQ(secret, std::nullopt);
  EXPECT_EQ(title2, std::optional<std::string>("Paste target"));
}

TEST_F(AtspiFocus, TheCorrectionWatcherLearnsAFixMadeInTheEntry) {
  app.manage(std::make_shared<AccessibilityService>(AccessibilityService{platform::make_atspi_accessibility()}));
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.learn_corrections = true; }));
  const std::string pasted = "please ask Carla tomorrow";
  target.send("select " + pasted);
  ASSERT_TRUE(target.wait_line("selected"));
  // Makes sure the pasted text is readable through the tree before the watcher starts looking for
  // changes to it.
  ASSERT_EQ(read_until(pasted).first, std::optional<std::string>(pasted));
  // The watcher's own timing: it ends once the fix has been read twice in a row.
  std::thread watcher([&] { watch_for_corrections(app, pasted); });
  // Replaces the whole text with one that differs in a single word, which is the pair expected as
  // the suggestion.
  target.send("select please ask Karla tomorrow");
  ASSERT_TRUE(target.wait_line("selected"));
  // Joined before the settings are read, so the suggestion has been stored by then.
  watcher.join();
  EXPECT_EQ(load_settings(app).learn_suggestions, (std::vector<LearnSuggestion>{{"Carla", "Karla"}}));
}

// The entry is focused as in the other tests, so the empty results come from the unmanaged service
// and not from a lack of something to read.
TEST_F(AtspiFocus, WithoutTheAccessibilityLayerEveryReadIsEmpty) {
  EXPECT_EQ(focused_element_kind(app), nullptr);
  auto [value, title] = focused_window_title(app);
  EXPECT_EQ(value, std::nullopt);
  EXPECT_EQ(title, std::nullopt);
}

}  // namespace
}  // namespace tivok::testing
