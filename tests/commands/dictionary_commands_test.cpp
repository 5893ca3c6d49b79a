// The dictionary commands over a real settings store: the replacements' cleaning and the answers
// to learned suggestions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "commands/dictionary_commands.h"
#include "fw/app.h"
#include "settings/store.h"

namespace {

using namespace tivok;
using nlohmann::json;
namespace fs = std::filesystem;

class DictionaryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-dictionary-cmd-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    backend = std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(), keyring);
    app.manage(backend);
    register_dictionary_commands(app);
    app.events().listen("learn-suggestions-changed", [this](const nlohmann::ordered_json&) { ++changed; });
  }
  void TearDown() override {
    // The store writes a debounced change on its own thread: written now, not during the removal.
    if (auto s = fw::KvStore::open(dir / "settings_store.json"); s.ok()) EXPECT_TRUE(s.value()->flush().ok());
    fs::remove_all(dir);
  }

  fw::Answer call(const std::string& name, json args) { return app.commands().call(app, name, std::move(args), "main"); }

  fs::path dir;
  std::shared_ptr<platform::MemoryCredentialStore> keyring = platform::make_memory_credential_store();
  std::shared_ptr<SettingsBackend> backend;
  fw::App app;
  int changed = 0;
};

TEST_F(DictionaryCommands, ReplacementsAreStoredCleaned) {
  const std::string long_from(70, 'x'), long_to(130, 'y');
  json rows = json::array({
      {{"from", "  my \t  address "}, {"to", "  1 Main St  "}},
      {{"from", "MY ADDRESS"}, {"to", "dropped: the same from in lower case"}},
      {{"from", "same"}, {"to", "same"}},
      {{"from", "   "}, {"to", "x"}},
      {{"from", "x"}, {"to", "  "}},
      {{"from", long_from}, {"to", long_to}},
      {{"from", "ünïcödé  wörds"}, {"to", "kept"}},
  });
  auto a = call("update_replacements", {{"replacements", rows}});
  ASSERT_TRUE(a.ok) << a.text;
  const auto stored = backend->load().replacements;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], (Replacement{"my address", "1 Main St"}));
  EXPECT_EQ(stored[1], (Replacement{std::string(60, 'x'), std::string(120, 'y')}));
  EXPECT_EQ(stored[2], (Replacement{"ünïcödé wörds", "kept"}));

  json many = json::array();
  for (int i = 0; i < 520; ++i) many.push_back({{"from", "w" + std::to_string(i)}, {"to", "v"}});
  ASSERT_TRUE(call("update_replacements", {{"replacements", many}}).ok);
  EXPECT_EQ(backend->load().replacements.size(), 500u);
  EXPECT_EQ(backend->load().replacements.back().from, "w499");
}

TEST_F(DictionaryCommands, LearnCorrectionsIsStoredAsAnsweredChoice) {
  EXPECT_FALSE(backend->load().learn_corrections.has_value());
  for (bool v : {true, false}) {
    ASSERT_TRUE(call("update_learn_corrections", {{"enabled", v}}).ok);
    EXPECT_EQ(backend->load().learn_corrections, std::optional<bool>(v));
  }
}

TEST_F(DictionaryCommands, EachAnswerToASuggestion) {
  ASSERT_TRUE(backend->update([](AppSettings& s) {
    s.learn_suggestions = {{"Teavok", "Tivok"}, {"too", "two"}, {"  ", "the"}, {"Derisur", "Derizur"}, {"tivoc", "Tivok"}};
    s.custom_words = {"derizur"};
  }).ok());
  struct Case {
    const char* wanted;
    bool add;
    const char* answer;
  };
  for (const Case& c : {Case{"Tivok", true, "added"}, Case{"two", true, "exact"}, Case{"the", true, "added"},
                        Case{"Derizur", true, "added"}, Case{"Tivok", true, "added"}, Case{"Gone", true, "gone"},
                        Case{"Never", false, "declined"}}) {
    auto a = call("answer_learn_suggestion", {{"wanted", c.wanted}, {"add", c.add}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value(), c.answer) << c.wanted;
  }
  const AppSettings s = backend->load();
  EXPECT_TRUE(s.learn_suggestions.empty()) << "each answer takes the first row of its word: both Tivok rows are gone";
  // A blank heard text makes a common word a plain dictionary word; the lists are not checked for duplicates.
  EXPECT_EQ(s.custom_words, (Strings{"derizur", "Tivok", "the", "Derizur", "Tivok"}));
  EXPECT_EQ(s.replacements, (std::vector<Replacement>{{"too", "two"}}));
  EXPECT_EQ(s.learn_declined, (Strings{"Never"}));
}

TEST_F(DictionaryCommands, DeclinedWordsKeepTheNewest200) {
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(call("answer_learn_suggestion", {{"wanted", "w" + std::to_string(i)}, {"add", false}}).ok);
  ASSERT_TRUE(call("answer_learn_suggestion", {{"wanted", "w10"}, {"add", false}}).ok);
  const Strings declined = backend->load().learn_declined;
  ASSERT_EQ(declined.size(), 200u);
  EXPECT_EQ(declined.front(), "w6");
  EXPECT_EQ(declined.back(), "w10");
  EXPECT_EQ(std::count(declined.begin(), declined.end(), "w10"), 2) << "a second decline is appended as it comes";
}

}  // namespace
