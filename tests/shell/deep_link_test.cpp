// Links and second launches reach the coordinator, the cancel or the main window by their rules.
#include <gtest/gtest.h>

#include "actions.h"
#include "base/log.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "shell/deep_link.h"
#include "support/temp_dir.h"
#include "transcription_coordinator.h"

namespace tivok {
namespace {

class DeepLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    setenv("XDG_DATA_HOME", dir.path.c_str(), 1);  // the cancel clears the recovery journal there
    install_actions();
    app.manage(std::make_shared<TranscriptionCoordinator>(channel));
    app.events().subscribe_window("main", [this](const std::string& name, const nlohmann::json& payload) {
      events.push_back(name + " " + payload.dump());
    });
    log_id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      if (r.level <= fw::log::Level::Info) lines.emplace_back(r.message);
    });
  }
  void TearDown() override { fw::log::remove_output(log_id); }
  void allow_url_control(bool on) {
    ASSERT_TRUE(settings_backend(&app).update([on](AppSettings& s) { s.allow_url_control = on; }).ok());
  }
  // What reached the coordinator: "binding/shortcut" per input, "cancel" per cancel.
  std::vector<std::string> coordinator() {
    std::vector<std::string> out;
    while (auto m = channel->try_recv()) {
      if (auto* in = std::get_if<CoordinatorInput>(&*m)) {
        EXPECT_TRUE(in->pressed && in->synthetic);
        out.push_back(in->binding_id + "/" + in->shortcut);
      } else if (std::get_if<CoordinatorCancel>(&*m)) {
        out.push_back("cancel");
      }
    }
    return out;
  }

  test::TempDir dir;
  fw::App app;
  std::shared_ptr<CoordinatorChannel> channel = std::make_shared<CoordinatorChannel>();
  std::vector<std::string> events, lines;
  int log_id = 0;
};

TEST_F(DeepLinks, OpenLinksByTheirGrammar) {
  struct Case {
    const char* url;
    const char* section;  // null: ignored
  };
  const Case cases[] = {
      {"TIVOK://open/today", "today"},
      {"  tivok://open/history/  ", "history"},
      {"tivok:///open/history", "history"},
      {"tivok://open/history?x=1#top", "history"},
      {"tivok://open/about#x/y", "about"},
      {"tivok://open/Today", nullptr},
      {"tivok://open", nullptr},
      {"tivok://open/history/extra", nullptr},
      {"tivok://open/memos", nullptr},
      {"tivok://show/today", nullptr},
      {"http://open/today", nullptr},
      {"tivok:/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    events.clear();
    lines.clear();
    handle_deep_link(app, c.url);
    if (c.section) {
      EXPECT_EQ(events, std::vector<std::string>{std::string("open-section \"") + c.section + "\""});
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(lines, std::vector<std::string>{"Ignored an unknown tivok:// link."});
    }
  }
  EXPECT_TRUE(coordinator().empty());
}

TEST_F(DeepLinks, DictationLinksObeyTheirSetting) {
  handle_deep_link(app, "tivok://dictate/toggle");
  handle_deep_link(app, "tivok://dictate/cancel");
  EXPECT_TRUE(coordinator().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"open-section \"advanced\"", "open-section \"advanced\""}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "A tivok:// link tried to control dictation; the setting is off."), 2);

  allow_url_control(true);
  events.clear();
  handle_deep_link(app, "tivok://dictate/toggle");
  handle_deep_link(app, "tivok://dictate/toggle");
  handle_deep_link(app, "tivok://dictate/cancel");
  handle_deep_link(app, "tivok://dictate/Toggle");
  EXPECT_EQ(coordinator(), (std::vector<std::string>{"transcribe/URL", "transcribe/URL", "cancel"}));
  EXPECT_EQ(events, std::vector<std::string>{"hide-overlay null"}) << "the cancel hides the overlay; no section opens";
}

TEST_F(DeepLinks, SecondLaunchesForwardTheirFlagsInPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> coordinator;
  };
  const std::vector<Case> cases = {
      {{"--toggle-post-process", "--toggle-transcription"}, {"transcribe/CLI"}},
      {{"--cancel", "--toggle-post-process"}, {"transcribe_with_post_process/CLI"}},
      {{"--start-hidden", "--cancel"}, {"cancel"}},
      {{"--toggle-transcription=1", "--toggle"}, {}},
      {{"--start-hidden"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    handle_second_instance(app, c.args);
    EXPECT_EQ(coordinator(), c.coordinator);
  }
  // A launch by a link opens it.
  events.clear();
  handle_second_instance(app, {"tivok://open/stats"});
  EXPECT_EQ(events, std::vector<std::string>{"open-section \"stats\""});
  // Without a coordinator (a headless run) the request is dropped with a warning.
  fw::App headless;
  std::vector<std::string> warned;
  int id = fw::log::add_output([&](const fw::log::Record& r, const std::string&) { warned.emplace_back(r.message); });
  handle_second_instance(headless, {"--toggle-transcription"});
  fw::log::remove_output(id);
  EXPECT_NE(std::find(warned.begin(), warned.end(), "TranscriptionCoordinator not initialized"), warned.end());
}

TEST(DeepLinkArguments, LinksAreTakenOutOfTheCommandLine) {
  EXPECT_EQ(without_deep_links({"tivok-derizur", "--start-hidden", "TIVOK://open/today", " tivok://x "}),
            (std::vector<std::string>{"tivok-derizur", "--start-hidden"}));
  EXPECT_TRUE(is_deep_link_argument("Tivok://open/today"));
  EXPECT_FALSE(is_deep_link_argument("--tivok://"));
}

}  // namespace
}  // namespace tivok
