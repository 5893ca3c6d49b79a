/*
 * Checks the single-line text of the settings that goes to the log, written in the style of Rust's
 * Debug output. settings_debug_text always masks API keys, and its second argument decides whether
 * the user's own texts are shown. The last test follows the path from a saved record through
 * get_settings to a log output, where the text appears only if the Debug level is taken.
 */
#include "settings/debug_text.h"

#include <gtest/gtest.h>

#include "settings/defaults.h"
#include "settings/store.h"
#include "fw/app.h"
#include "base/log.h"
#include <unistd.h>
#include <filesystem>

namespace {

using namespace tivok;

TEST(SettingsDebugText, KeysAreRedactedAndFormsFollowTheDebugNotation) {
  AppSettings s = get_default_settings();
  // The quote, backslash and newline would expose masking that stops at the first special
  // character; the checks below look for text from both ends of the key.
  s.post_process_api_keys.keys["openai"] = "sk-\"tricky\\key\nwith-everything";
  s.overlay_custom = OverlayPoint{0.5, 0.9};
  s.selected_model = "line\nbreak\t\"q\"\x01";
  std::string text = settings_debug_text(s, true);
  EXPECT_EQ(text.find("tricky"), std::string::npos);
  EXPECT_EQ(text.find("with-everything"), std::string::npos);
  EXPECT_NE(text.find(R"("openai": "[REDACTED]")"), std::string::npos);
  // A key that is not set prints as an empty string, so the log still tells a missing key from a
  // masked one.
  EXPECT_NE(text.find(R"("groq": "")"), std::string::npos);
  EXPECT_NE(text.find("overlay_custom: Some(OverlayPoint { x: 0.5, y: 0.9 })"), std::string::npos);
  EXPECT_NE(text.find(R"(selected_model: "line\nbreak\t\"q\"\u{1}")"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  // The bindings are printed in key order, which puts "cancel" first.
  EXPECT_EQ(text.rfind("AppSettings { settings_schema_version: 4, bindings: {\"cancel\": ShortcutBinding { id: \"cancel\"", 0), 0u);
  EXPECT_NE(text.find("audio_feedback_volume: 1.0, sound_theme: Marimba"), std::string::npos);
  EXPECT_NE(text.find("ort_accelerator: Auto"), std::string::npos);
  EXPECT_NE(text.find("selected_microphone: None"), std::string::npos);
  EXPECT_NE(text.find("word_correction_threshold: 0.18"), std::string::npos);
  EXPECT_NE(text.find("format_app_styles: {}"), std::string::npos);
  // 21 is the length of the expected ending, so this checks the very end of the text.
  EXPECT_EQ(text.substr(text.size() - 21), "overlay_style: Live }");
  s.post_process_api_keys.keys.clear();
  EXPECT_NE(settings_debug_text(s, true).find("post_process_api_keys: {}"), std::string::npos);
}

TEST(SettingsDebugText, UserTextsStayOutUnlessAskedFor) {
  AppSettings s = get_default_settings();
  s.custom_words = {"Zyxel-Private"};
  s.snippets = {{"my address", "1 Secret Lane"}};
  s.replacements = {{"tivok", "Tivok"}};
  s.learn_suggestions = {{"teh", "the"}};
  s.learn_declined = {"wrd"};
  s.external_script_path = "/home/me/paste.sh";
  s.custom_filler_words = std::vector<std::string>{"basically"};
  std::string redacted = settings_debug_text(s, false);
  // The search is case-sensitive and covers the whole text, field names and defaults included.
  // "Tivok" could not be listed, because the default format_local_model contains it; the
  // lower-case "tivok" can only come from the replacement.
  for (auto secret : {"Zyxel-Private", "Secret Lane", "my address", "tivok", "teh", "wrd", "paste.sh", "basically"})
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
  // Masking keeps the structure, so the log still shows how many snippets there are.
  EXPECT_NE(redacted.find(R"(snippets: [Snippet { trigger: "[REDACTED]", text: "[REDACTED]" }])"), std::string::npos);
  std::string full = settings_debug_text(s, true);
  EXPECT_NE(full.find(R"(custom_words: ["Zyxel-Private"])"), std::string::npos);
  EXPECT_NE(full.find(R"(external_script_path: Some("/home/me/paste.sh"))"), std::string::npos);
}

TEST(SettingsDebugText, FloatsAndVariantNames) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain notation keeps at least one decimal, as in "1.0". Very large and very small values
  // switch to an exponent: 1.5e-4 is still written out as 0.00015, but 5e-5 is not.
  const Case cases[] = {{1.0, "1.0"}, {0.75, "0.75"}, {1e16, "1e16"}, {5e-5, "5e-5"}, {0.0, "0.0"},
                        {123456.5, "123456.5"}, {1.5e-4, "0.00015"}, {2.5e20, "2.5e20"}};
  for (const auto& c : cases) EXPECT_EQ(debug_float(c.v), c.text) << c.v;
  // A float argument must be printed at float precision; widened to double first, it would show as
  // 0.699999988079071.
  EXPECT_EQ(debug_float(0.7f), "0.7");
  std::string storage;
  EXPECT_EQ(debug_variant_name("ctrl_shift_v", storage), "CtrlShiftV");
  // Capitalising the parts between underscores would give "Directml", so this name needs its own
  // spelling.
  EXPECT_EQ(debug_variant_name("directml", storage), "DirectMl");
  EXPECT_EQ(debug_variant_name("apple_intelligence", storage), "AppleIntelligence");
  EXPECT_EQ(debug_variant_name("min15", storage), "Min15");
}

}  // namespace

namespace {

TEST(GetSettings, LogsTheRedactedTextOnlyWhenDebugIsTaken) {
  using namespace tivok;
  // The process id keeps test runs at the same time from sharing a store file.
  auto dir = std::filesystem::temp_directory_path() / ("tivok-get-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  fw::App app;
  // Credentials live in memory here, so the test leaves the user's real keyring alone.
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  AppSettings s = load_settings(app);
  s.post_process_api_keys.keys["openai"] = "sk-never-logged";
  s.custom_words = {"PrivateWord"};
  ASSERT_TRUE(save_settings(app, s).ok());

  std::vector<std::string> lines;
  // Both callbacks capture this by reference, so raising it later changes what the registered
  // output accepts.
  fw::log::Level max = fw::log::Level::Info;
  int id = fw::log::add_output([&](const fw::log::Record& r, const std::string& line) {
    if (r.level <= max) lines.push_back(line);
  }, [&](fw::log::Level l, std::string_view) { return l <= max; });
  get_settings(app);
  EXPECT_TRUE(lines.empty()) << "info: no settings text";
  max = fw::log::Level::Debug;
  get_settings(app);
  // Removed before the assertion, which may leave the function early while the callbacks still
  // refer to its locals.
  fw::log::remove_output(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[kelvo_app_lib::settings][DEBUG] Loaded settings: AppSettings { "), std::string::npos);
  EXPECT_EQ(lines[0].find("sk-never-logged"), std::string::npos);
  EXPECT_EQ(lines[0].find("PrivateWord"), std::string::npos);
  // The shortcut back ends read without the keyring: the line holds no key, not even redacted.
  EXPECT_NE(lines[0].find("post_process_api_keys: {}"), std::string::npos) << lines[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
