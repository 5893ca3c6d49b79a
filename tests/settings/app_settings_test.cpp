/*
 * Checks how the settings record is defaulted, written, read back and migrated. Most tests take
 * get_default_settings(), change a few fields and compare one of two forms: write_json(), which
 * keeps declaration order and carries the API keys, and to_json(), which is sorted and holds blank
 * keys. Reading goes through AppSettings::from_json, where the exact error text is part of the
 * contract. Expected key lists and float texts come from fixture files, while locale cases change
 * environment variables of the whole process and so run under a guard object that puts them back.
 */
#include "settings/app_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "settings/chinese_script.h"
#include "base/log.h"
#include "settings/defaults.h"

namespace {

using namespace tivok;
using nlohmann::json;

// A file that cannot be opened yields an empty string, not an error, so callers have to notice
// that themselves, as the check for 81 keys does.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TIVOK_SOURCE_DIR) / "tests/fixtures/settings" / name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> fixture_keys() {
  std::vector<std::string> keys;
  std::istringstream in(fixture("keys.txt"));
  // Blank lines are skipped so that a trailing empty line in the fixture does not count as a key.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) keys.push_back(line);
  return keys;
}

// Member keys of a JSON object text in the order they appear (top level only).
std::vector<std::string> top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  // Keys are collected while the text is being parsed, because the finished json object sorts its
  // members and the order in the text would be lost. Depth 1 is the outermost object; keys of
  // nested records arrive with a greater depth and are ignored.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  json parsed = json::parse(text, cb);
  (void)parsed;
  return keys;
}

// Locale variables set for one test and restored after it.
class LocaleEnv {
 public:
  // Clears all four variables first, so that a value from the developer's own session cannot
  // override LANG. A null lang leaves every one of them unset.
  explicit LocaleEnv(const char* lang) {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(v);
      // The old value is copied into a string because the pointer from getenv may not survive the
      // unsetenv that follows. An empty optional records "was not set", which differs from being
      // set to an empty string.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    if (lang) ::setenv("LANG", lang, 1);
  }
  // Restores all four names, so it also undoes changes a test makes directly to LANGUAGE or LC_ALL
  // after constructing the object.
  ~LocaleEnv() {
    for (auto& [k, v] : saved_) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppSettings, BothFormsCarryThe81KeysInTheirOrder) {
  auto expected = fixture_keys();
  // Stops the test here if the fixture was not read, since comparisons against an empty list would
  // only add noise.
  ASSERT_EQ(expected.size(), 81u);
  std::vector<std::string> code_keys(settings_keys().begin(), settings_keys().end());
  EXPECT_EQ(code_keys, expected);

  AppSettings d = get_default_settings();
  EXPECT_EQ(top_level_keys(d.write_json()), expected) << "the answer lists members in declaration order";

  auto sorted = expected;
  // The store form goes through a json object, which orders its members by key, so the sorted
  // fixture is the expected order there. Adding a setting means updating keys.txt, the count and,
  // if it sorts first or last, the two checks below.
  std::sort(sorted.begin(), sorted.end());
  std::string stored = d.to_json().dump();
  EXPECT_EQ(top_level_keys(stored), sorted);
  EXPECT_EQ(sorted.front(), "allow_url_control");
  EXPECT_EQ(sorted.back(), "word_correction_threshold");
  EXPECT_NE(stored.find(R"({"current_binding":"escape","default_binding":"escape","description")"),
            std::string::npos)
      << "nested records are sorted too";
  // Position 0 also fixes the compact layout: no whitespace comes before or between the opening
  // members.
  EXPECT_EQ(d.write_json().find("{\"settings_schema_version\":4,\"bindings\":{"), 0u);
}

TEST(AppSettings, DefaultRecord) {
  AppSettings d = get_default_settings();
  EXPECT_EQ(d.settings_schema_version, 4u);
  EXPECT_EQ(d.whats_new_last_seen_version, "1.0.30");
  EXPECT_EQ(d.format_local_model, "Tivok-Format-0.8B-v1-Q4_K_M.gguf");
  EXPECT_TRUE(d.reliable_paste);
  EXPECT_EQ(d.hold_threshold_ms, 300u);
  EXPECT_EQ(d.selected_language, "auto");
  ASSERT_EQ(d.bindings.size(), 8u);
  struct Row {
    const char *id, *name, *chord;
  };
  // With the size check of 8 above, these eight distinct ids cover the whole map; at() throws if
  // one of them is absent.
  const Row rows[] = {{"transcribe", "Transcribe", "ctrl+alt+space"},
                      {"transcribe_with_post_process", "Transcribe with Post-Processing", "ctrl+alt+shift+space"},
                      {"paste_raw", "Paste Raw", "ctrl+alt+p"},
                      {"handsfree", "Hands-free", "ctrl+alt+h"},
                      {"command", "Edit by voice", "ctrl+shift+space"},
                      {"paste_last", "Paste last text", "ctrl+alt+shift+v"},
                      {"memo", "Voice memo", "ctrl+alt+m"},
                      {"cancel", "Cancel", "escape"}};
  for (const auto& r : rows) {
    const auto& b = d.bindings.at(r.id);
    EXPECT_EQ(b.id, r.id);
    EXPECT_EQ(b.name, r.name);
    EXPECT_EQ(b.default_binding, r.chord);
    EXPECT_EQ(b.current_binding, r.chord);
  }
  std::vector<std::string> ids;
  for (const auto& p : d.post_process_providers) ids.push_back(p.id);
  // The order matters as well as the set: the migration test below addresses providers by index,
  // such as 0 for openai and 8 for custom.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "apple_intelligence", "bedrock_mantle", "custom"}));
  EXPECT_EQ(d.post_process_models.at("apple_intelligence"), "Apple Intelligence");
  EXPECT_EQ(d.post_process_models.at("openai"), "");
  EXPECT_EQ(d.post_process_api_keys.keys.size(), 9u);
  // The custom provider is the single entry whose base URL may be edited.
  for (const auto& p : d.post_process_providers) EXPECT_EQ(p.allow_base_url_edit, p.id == "custom") << p.id;
}

TEST(AppSettings, DefaultPromptBytes) {
  auto prompts = default_post_process_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const std::string& text = prompts[0].prompt;
  EXPECT_EQ(prompts[0].id, "default_improve_transcriptions");
  EXPECT_EQ(prompts[0].name, "Improve Transcriptions");
  // The size counts bytes, not characters: the dash and the arrow checked below take three bytes
  // each in UTF-8. Any edit to the prompt text has to update this number.
  EXPECT_EQ(text.size(), 934u);
  // rfind with start position 0 can only match at the beginning, so this is a prefix check.
  EXPECT_EQ(text.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
  EXPECT_EQ(text.find("${output}"), text.rfind("${output}")) << "the placeholder appears once";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("clean it up \xE2\x80\x94 do not answer it"), std::string::npos);
  EXPECT_NE(text.find("twenty-five \xE2\x86\x92 25"), std::string::npos);
}

// A missing key does not always read as the value a fresh record has. Three fields differ:
// bindings is empty, reliable_paste is off, and chinese_script is AsTranscribed whatever the
// locale says. Every other field must equal the fresh default.
TEST(AppSettings, EmptyObjectReadsWithMissingKeyDefaults) {
  auto r = AppSettings::from_json(json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  AppSettings expected = get_default_settings();
  expected.bindings.clear();
  expected.reliable_paste = false;
  expected.chinese_script = ChineseScript::AsTranscribed;
  EXPECT_EQ(*r, expected);
}

TEST(AppSettings, ReaderEdgeCases) {
  struct Case {
    const char* doc;
    const char* error;  // nullptr: reads
  };
  // For whole-number fields the kind of number is judged before its range. A float is an invalid
  // type even when it is whole, so 3e2 fails as `300.0`, while -1, 70000 for u16 (maximum 65535)
  // and 4294967296 for u32 (one above its maximum) are invalid values. Key matching is
  // case-sensitive: "Theme" is an unknown member and is ignored, even with a value of the wrong
  // type.
  const Case cases[] = {
      {R"({"selected_microphone": null})", nullptr},
      {R"({"selected_model": null})", "invalid type: null, expected a string"},
      {R"({"history_limit": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"history_limit": 2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"hold_threshold_ms": 300.5})", "invalid type: floating point `300.5`, expected u64"},
      {R"({"hold_threshold_ms": 300.0})", "invalid type: floating point `300.0`, expected u64"},
      {R"({"hold_threshold_ms": 3e2})", "invalid type: floating point `300.0`, expected u64"},
      {R"({"selected_channel": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"settings_schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"audio_feedback_volume": null})", "invalid type: null, expected f32"},
      {R"({"push_to_talk": true, "Theme": 5})", nullptr},
      {R"({"vocrin_gpu_device": 3})", nullptr},
      {R"({"vocrin_gpu_device": true})", "vocrin GPU device must be a string, integer, or null"},
      {R"({"bindings": {"x": {"id":"x","name":"n","default_binding":"a","current_binding":"a"}}})",
       "missing field `description`"},
      // The first failing member in byte order of keys decides.
      {R"({"theme": "Dark", "audio_feedback": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"([1])", "invalid type: sequence, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    auto r = AppSettings::from_json(json::parse(c.doc));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.doc << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error(), c.error) << c.doc;
    }
  }
  // A float field accepts a JSON integer, although the integer fields above refuse floats.
  EXPECT_FLOAT_EQ(AppSettings::from_json(json::parse(R"({"audio_feedback_volume": 1})"))->audio_feedback_volume, 1.0f);
  // An integer device is accepted but dropped, leaving the field empty; only the string form is
  // kept.
  EXPECT_FALSE(AppSettings::from_json(json::parse(R"({"vocrin_gpu_device": 3})"))->vocrin_gpu_device.has_value());
  EXPECT_EQ(AppSettings::from_json(json::parse(R"({"vocrin_gpu_device": "metal:Apple M2"})"))->vocrin_gpu_device,
            "metal:Apple M2");
}

TEST(AppSettings, StoredValuesRoundTrip) {
  AppSettings s = get_default_settings();
  s.overlay_position = OverlayPosition::Top;
  s.selected_channel = 2;
  s.overlay_custom = OverlayPoint{0.25, 0.75};
  s.custom_filler_words = std::vector<std::string>{"um"};
  s.format_app_styles["com.apple.mail"] = {FormatMode::Polished, FormatTone::Formal};
  // The map key and the id inside the record now disagree, so a reader that rebuilt the map from
  // the ids would fail the comparison below.
  s.bindings["transcribe"].id = "paste_raw";  // stays under its own key
  s.replacements.push_back({"tivok", "Tivok"});
  s.log_level = LogLevel::Warn;
  // Going through dump and parse tests the actual text, not just the json object in memory. The
  // provider keys have to be blank for this comparison, because the store form blanks them and a
  // set key would not come back.
  auto back = AppSettings::from_json(json::parse(s.to_json().dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);

  // "none" is accepted on input but becomes bottom, so the next save writes "bottom" in its place.
  auto none = AppSettings::from_json(json::parse(R"({"overlay_position": "none"})"));
  EXPECT_EQ(none->to_json()["overlay_position"], "bottom");
}

TEST(AppSettings, ApiKeysNeverEnterTheStoreForm) {
  AppSettings s = get_default_settings();
  s.post_process_api_keys.keys["openai"] = "sk-secret-value";
  std::string stored = s.to_json().dump();
  EXPECT_EQ(stored.find("sk-secret-value"), std::string::npos);
  // The provider's entry stays in the store form with an empty value; only the secret is left out.
  EXPECT_EQ(s.to_json()["post_process_api_keys"]["openai"], "");
  EXPECT_NE(s.write_json().find(R"("openai":"sk-secret-value")"), std::string::npos)
      << "the answer carries the key for the interface's key fields";
}

TEST(AppSettings, FloatTextsMatchTheReference) {
  auto rows = json::parse(fixture("floats.json"));
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    // The fixture gives the float as its bit pattern, so no decimal conversion can alter the
    // input. Copying the bytes is the well-defined way to reinterpret them.
    uint32_t bits = row["bits"];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    AppSettings s = get_default_settings();
    s.audio_feedback_volume = f;
    std::string answer = s.write_json();
    // The trailing comma makes the match cover the whole number; without it 0.1 would also match
    // inside 0.15.
    std::string want_answer = "\"audio_feedback_volume\":" + row["f32_text"].get<std::string>() + ",";
    EXPECT_NE(answer.find(want_answer), std::string::npos) << want_answer;
    std::string stored = s.to_json().dump();
    // A json object holds floats as double, so the stored text shows the widened value: 0.1 as a
    // 32-bit float widens to 0.10000000149011612.
    std::string want_stored = "\"audio_feedback_volume\":" + row["widened_text"].get<std::string>() + ",";
    EXPECT_NE(stored.find(want_stored), std::string::npos) << want_stored;
    // Either text reads back as the same 32-bit value.
    EXPECT_EQ(AppSettings::from_json(json::parse(stored))->audio_feedback_volume, f);
  }
  AppSettings nan = get_default_settings();
  // JSON has no NaN, so both forms write null. The reader refuses null for this field, which makes
  // the whole record fail to read and not just the volume.
  nan.audio_feedback_volume = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(nan.write_json().find("\"audio_feedback_volume\":null"), std::string::npos);
  EXPECT_EQ(AppSettings::from_json(json::parse(nan.to_json().dump())).error(), "invalid type: null, expected f32");
}

TEST(AppSettings, StringsAreEscapedOnlyWhereNeeded) {
  AppSettings s = get_default_settings();
  // Covers a quote, a newline and a control character, which must be escaped, and a two-byte UTF-8
  // letter and a slash, which must pass through unchanged.
  s.selected_model = std::string("a\"b\nc\x1f") + "\xC3\xA9/";
  EXPECT_NE(s.write_json().find(R"("selected_model":"a\"b\nc\u001fé/")"), std::string::npos);
  EXPECT_NE(s.to_json().dump().find(R"("selected_model":"a\"b\nc\u001fé/")"), std::string::npos);
}

TEST(ProviderMigration, AddsMissingProvidersAndCorrectsFlags) {
  AppSettings s = get_default_settings();
  // Cuts off the last three providers; the loop below removes their keys and models too, so the
  // migration has to restore all three places.
  s.post_process_providers.resize(6);  // a build that knew six providers
  for (auto id : {"apple_intelligence", "bedrock_mantle", "custom"}) {
    s.post_process_api_keys.keys.erase(id);
    s.post_process_models.erase(id);
  }
  // Both flags are set opposite to their defaults, one in each direction, while the label stands
  // for a user's edit that has to survive.
  s.post_process_providers[0].supports_structured_output = false;  // openai
  s.post_process_providers[3].supports_structured_output = true;   // anthropic
  s.post_process_providers[0].label = "My OpenAI";
  std::vector<std::string> debug_lines;
  // The callback writes into a local vector by reference, so the output must be removed before
  // that vector goes out of scope.
  int out = fw::log::add_output([&](const fw::log::Record& r, const std::string&) {
    if (r.level == fw::log::Level::Debug) debug_lines.emplace_back(r.message);
  });
  EXPECT_TRUE(migrate_post_process_providers(s));
  fw::log::remove_output(out);
  ASSERT_EQ(s.post_process_providers.size(), 9u);
  EXPECT_EQ(s.post_process_providers[6].id, "apple_intelligence");
  EXPECT_EQ(s.post_process_providers[7].id, "bedrock_mantle");
  EXPECT_EQ(s.post_process_providers[8].id, "custom");
  EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
  EXPECT_FALSE(s.post_process_providers[3].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[0].label, "My OpenAI");
  EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
  EXPECT_EQ(s.post_process_api_keys.keys.at("custom"), "");
  EXPECT_EQ(debug_lines, (std::vector<std::string>{
                             "Updating supports_structured_output for provider 'openai' from false to true",
                             "Updating supports_structured_output for provider 'anthropic' from true to false"}));
  // The return value reports whether anything changed, so a second run on the repaired record has
  // to give false.
  EXPECT_FALSE(migrate_post_process_providers(s)) << "a matching record is left alone";

  // The blank model is what makes this run return true. The edited base URL is left as the user
  // set it, although it differs from the default.
  s.post_process_models["apple_intelligence"] = "";
  s.post_process_providers[8].base_url = "http://127.0.0.1:9999/v1";
  EXPECT_TRUE(migrate_post_process_providers(s));
  EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
  EXPECT_EQ(s.post_process_providers[8].base_url, "http://127.0.0.1:9999/v1");
}

TEST(LocaleDefaults, LanguageAndChineseScriptFollowTheLocale) {
  struct Case {
    const char* lang;
    const char* app_language;
    ChineseScript script;
  };
  // The encoding and modifier are dropped and the underscore becomes a hyphen, so "de_DE@euro"
  // gives "de-DE". C, POSIX and an unset locale all fall back to "en".
  const Case cases[] = {
      {"en_GB.UTF-8", "en-GB", ChineseScript::AsTranscribed},
      {"zh_TW.UTF-8", "zh-TW", ChineseScript::Traditional},
      {"zh_CN.UTF-8", "zh-CN", ChineseScript::Simplified},
      {"de_DE@euro", "de-DE", ChineseScript::AsTranscribed},
      {"C", "en", ChineseScript::AsTranscribed},
      {"POSIX", "en", ChineseScript::AsTranscribed},
      {nullptr, "en", ChineseScript::AsTranscribed},
  };
  for (const auto& c : cases) {
    // Has to exist before the defaults are built, since they read the environment at that moment.
    // It is destroyed at the end of each pass, so no case leaks into the next.
    LocaleEnv env(c.lang);
    AppSettings d = get_default_settings();
    EXPECT_EQ(d.app_language, c.app_language) << (c.lang ? c.lang : "(unset)");
    EXPECT_EQ(d.chinese_script, c.script) << (c.lang ? c.lang : "(unset)");
  }
  // This guard also cleans up the two direct setenv calls below, which build on each other:
  // LANGUAGE beats LANG, then LC_ALL=C switches LANGUAGE off.
  LocaleEnv env("en_US.UTF-8");
  ::setenv("LANGUAGE", "fr_FR:en", 1);
  EXPECT_EQ(default_app_language(), "fr-FR") << "LANGUAGE's first entry comes first";
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(default_app_language(), "en") << "a C locale ignores LANGUAGE";
}

TEST(ChineseScriptForLocale, Table) {
  struct Case {
    const char* tag;
    std::optional<ChineseScript> script;
  };
  // An explicit script wins over the region: "ZH_HK" is Traditional but "zh-Hans-HK" is
  // Simplified. Letter case and the separator do not matter. Without a script or region, "zh"
  // means Simplified and "yue" Traditional; other languages give no answer at all.
  const Case cases[] = {
      {"zh-Hant-TW", ChineseScript::Traditional}, {"zh-Hans-HK", ChineseScript::Simplified},
      {"zh-TW", ChineseScript::Traditional},      {"ZH_HK", ChineseScript::Traditional},
      {"zh-mo", ChineseScript::Traditional},      {"zh", ChineseScript::Simplified},
      {"zh-Hans-CN", ChineseScript::Simplified},  {"yue", ChineseScript::Traditional},
      {"yue-Hans", ChineseScript::Simplified},    {"fr-FR", std::nullopt},
      {"en-US", std::nullopt},                    {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese_script_for_locale(c.tag), c.script) << c.tag;
}

// The time is passed in, so a clash within one millisecond can be forced. Uniqueness is judged
// against the given list, so each new prompt must be added before the next id is requested.
TEST(PromptIds, SameMillisecondGetsASuffix) {
  std::vector<LLMPrompt> prompts = default_post_process_prompts();
  std::string first = new_prompt_id(prompts, 1750000000000);
  EXPECT_EQ(first, "prompt_1750000000000");
  prompts.push_back({first, "a", "b"});
  std::string second = new_prompt_id(prompts, 1750000000000);
  EXPECT_NE(second, first);
  EXPECT_EQ(second.rfind("prompt_", 0), 0u);
  prompts.push_back({second, "c", "d"});
  EXPECT_NE(new_prompt_id(prompts, 1750000000000), second);
}

TEST(OverlayPointClamp, ConsumersClampOffScreenPoints) {
  // Each coordinate is limited to 0..1 on its own: 1.5 becomes 1.0 and -0.2 becomes 0.0.
  EXPECT_EQ(clamped_to_screen({1.5, -0.2}), (OverlayPoint{1.0, 0.0}));
  EXPECT_EQ(clamped_to_screen({0.3, 0.6}), (OverlayPoint{0.3, 0.6}));
}

}  // namespace
