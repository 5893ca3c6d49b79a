// The formatter pipeline: replacements, language, the gate, the model pass through a loopback
// server or the on-device model, answer cleaning, the guard and the light word check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "formatter/format.h"
#include "formatter/language_detect.h"
#include "formatter/prompt.h"
#include "apple_intelligence/apple_intelligence.h"
#include "formatter/rules.h"
#include "llm/llama_script.h"
#include "llm/local_llm.h"
#include "support/temp_dir.h"

namespace tivok::formatter {
namespace {

using nlohmann::json;

namespace fs = std::filesystem;
// Kept as a constant of the whole file because the fixture points TIVOK_LLAMA_SERVER to it and one
// test restores it after setting a program that does not exist.
const fs::path kFakeServer = fs::path(TIVOK_BINARY_DIR) / "tests/fake_llama/llama-server";

// The system model behind the on-device bridge.
class FakeGenerator : public ondevice::Generator {
 public:
  bool available() override { return is_available; }
  // The prompts are stored before the error is looked at, so a failed call is recorded too. A
  // non-empty error wins over the reply.
  fw::Result<std::string> respond_structured(const std::string& system, const std::string& user) override {
    std::lock_guard<std::mutex> lock(mu);
    systems.push_back(system);
    users.push_back(user);
    if (!error.empty()) return fw::err(error);
    return reply;
  }
  // This one records nothing, so a test that finds its prompt in `users` also knows that the
  // structured call was used.
  fw::Result<std::string> respond_plain(const std::string&, const std::string&) override {
    if (!error.empty()) return fw::err(error);
    return reply;
  }
  // Tests set these plain fields between blocking runs, not during one; the mutex is there for the
  // recorded prompts.
  bool is_available = true;
  std::string reply, error;
  std::mutex mu;
  std::vector<std::string> systems, users;
};

json as_array(const std::vector<json>& messages) { return json(messages); }

// The two names also differ in the prompt they get: the first is sent 2 messages, the second 24
// with the few-shot turns. Having two also lets a test force a server change.
constexpr const char* kSmallModel = "Tivok-Format-0.8B-v1-Q4_K_M.gguf";
constexpr const char* kFewshotModel = "Qwen3.5-2B-Q4_K_M.gguf";

class FormatterPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kFakeServer.c_str(), 1);
    ::setenv("FAKE_LLAMA_SCRIPT", script_dir.path.c_str(), 1);
    // The generator is shared by the whole process. One left over from another test would be
    // picked by the Auto backend, so it is cleared before and after each test.
    ondevice::set_generator(nullptr);
  }
  void TearDown() override {
    ondevice::set_generator(nullptr);
    ::unsetenv("FAKE_LLAMA_SCRIPT");
  }

  // The language is fixed to "en", so the result does not hang on language detection unless a test
  // changes it.
  AppSettings settings(FormatMode mode, FormatTone tone = FormatTone::None,
                       FormatBackend backend = FormatBackend::Local, std::string model = kSmallModel) {
    AppSettings s;
    s.selected_language = "en";
    s.format_mode = mode;
    s.format_tone = tone;
    s.format_backend = backend;
    s.format_local_model = std::move(model);
    return s;
  }
  // Four bytes are enough, because the fake server stands in for the program that would load the
  // model; the pipeline needs the file to exist.
  void install_model(const std::string& name) { std::ofstream(dir.path / name) << "gguf"; }
  // Blocking, so when it returns the request has been answered and can be read from the script.
  FormatOutcome run(std::string_view text, const AppSettings& s) { return format_blocking(text, s, llm, dir.path); }

  // The key of the server that serves `model` (the running one: the same model is reused).
  std::string key_for(const std::string& model) { return llm.ensure_running(dir.path / model).value().api_key; }

  // Destruction runs in reverse order: the server record goes first and the folders it works with
  // go last. The script also needs its folder built before it.
  test::TempDir dir, runtime, script_dir;
  test::LlamaScript server{script_dir.path};
  LocalLlm llm;
};

TEST(FormatterSteps, Replacements) {
  struct Case {
    // Keys are plain text and so are their replacements: "a(b" is no pattern and "$1" is inserted
    // as it stands. The words of a key may be joined or parted by a comma, but a hyphen or a match
    // inside a longer word ("renew york") does not count. Blank keys are skipped.
    std::vector<Replacement> reps;
    const char* text;
    const char* expected;
  } cases[] = {
      {{{"new york", "New York"}}, "i love new, york", "i love New York"},
      {{{"new york", "New York"}}, "i love newyork", "i love New York"},
      {{{"new york", "New York"}}, "new-york", "new-york"},
      {{{"new york", "New York"}}, "renew york", "renew york"},
      {{{"new york", "New York"}}, "NEW YORK and new york.", "New York and New York."},
      {{{"gpt", "GPT-$1"}}, "ask gpt now", "ask GPT-$1 now"},
      {{{"a(b", "x"}}, "a(b c", "x c"},
      {{{"  ", "blank"}, {"", "x"}}, "a  b", "a  b"},
      // Longest first: "new york" is rewritten before "new" could split it; the later, shorter
      // entry then works on the result, case-insensitively.
      {{{"new", "old"}, {"new york", "NYC"}}, "new york and new shoes", "NYC and old shoes"},
      {{{"new", "old"}, {"new york", "New York"}}, "new york", "old York"},
      // Equal lengths keep their stored order.
      {{{"cat", "dog"}, {"dog", "cow"}}, "cat", "cow"},
      {{{"dog", "cow"}, {"cat", "dog"}}, "cat", "dog"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_replacements(c.text, c.reps), c.expected) << c.text;
}

TEST(FormatterSteps, LanguageChoice) {
  struct Case {
    // A chosen tag is cut to its lower-case language part, so "de-CH" gives "de" even for English
    // text. "auto" goes by the text and ends at "en" for an empty one or for the Swedish sentence.
    // Devanagari text overrides a chosen "sv" but not a chosen "en".
    const char* selected;
    const char* text;
    const char* expected;
  } cases[] = {
      {"de-CH", "This is plainly an English sentence about the weather.", "de"},
      {"pt_BR", "", "pt"},
      {"PL", "x", "pl"},
      {"auto", "Das ist ein ganz normaler deutscher Satz über das Wetter von morgen.", "de"},
      {"auto", "Ceci est une phrase française tout à fait ordinaire sur le temps qu'il fera demain.", "fr"},
      {"auto", "Questa è una frase italiana del tutto normale sul tempo che farà domani.", "it"},
      {"auto", "Dit is een heel gewone Nederlandse zin over het weer van morgen en overmorgen.", "nl"},
      {"auto", "Det här är en helt vanlig svensk mening om vädret i morgon och i övermorgon.", "en"},
      {"sv", "मैं कल बाज़ार जाऊँगा और सब्ज़ियाँ खरीदूँगा", "hi"},
      {"en", "मैं कल बाज़ार जाऊँगा और सब्ज़ियाँ खरीदूँगा", "en"},
      {"auto", "ok मैं", "hi"},
      {"auto", "", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatting_language(c.selected, c.text), c.expected) << c.text;
}

TEST(FormatterSteps, DetectLanguage) {
  // One short word or a line of digits gives no language rather than a guess.
  EXPECT_EQ(detect_language("Hello", {}), std::nullopt);
  EXPECT_EQ(detect_language("This is plainly an English sentence about the weather tomorrow.", {}), "en");
  // The list in the second argument does not limit the result: with only "en" in it, German is
  // still found.
  EXPECT_EQ(detect_language("Das ist ein ganz normaler deutscher Satz über das Wetter von morgen.", {"en"}), "de");
  EXPECT_EQ(detect_language("Это совершенно обычное русское предложение о погоде на завтра.", {}), "ru");
  EXPECT_EQ(detect_language("12345678 !!!", {}), std::nullopt);
}

TEST(FormatterSteps, Gate) {
  const std::string thirty = "one " + std::string();
  std::string words30, words31;
  // The separator is left out before the first word, so this is exactly 30 words. Clean mode asks
  // for the model only above that, which makes 30 and 31 the two sides of the limit.
  for (int i = 0; i < 30; ++i) words30 += (i ? " " : "") + std::string("word");
  words31 = words30 + " word";
  // The Light cases come in pairs around each trigger: two commas but not one, three single digits
  // in a row but not two, a German compound number but not "onenote", which merely begins with
  // "one". Any tone is a trigger in Light mode, yet Verbatim stays without a model even with one.
  struct Case {
    FormatMode mode;
    FormatTone tone;
    std::string text;
    bool expected;
  } cases[] = {
      {FormatMode::Clean, FormatTone::None, words30, false},
      {FormatMode::Clean, FormatTone::None, words31, true},
      {FormatMode::Light, FormatTone::None, words31, false},
      {FormatMode::Light, FormatTone::None, "a, b", false},
      {FormatMode::Light, FormatTone::None, "a, b, c", true},
      {FormatMode::Light, FormatTone::None, "go home scratch that stay", true},
      {FormatMode::Light, FormatTone::None, "call 5 5 5 now", true},
      {FormatMode::Light, FormatTone::None, "call 5 5 now", false},
      {FormatMode::Light, FormatTone::None, "the dreiundzwanzigste day", true},
      {FormatMode::Light, FormatTone::None, "the onenote app", false},
      {FormatMode::Light, FormatTone::Casual, "hi", true},
      {FormatMode::Polished, FormatTone::None, "hi", true},
      {FormatMode::Verbatim, FormatTone::Formal, "hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_model_pass(c.mode, c.tone, c.text), c.expected) << c.text;
  // Pins the length in bytes of the cue text, so an edit to it shows up here.
  EXPECT_EQ(kRewriteCue.size(), 873u);
}

TEST(FormatterSteps, AnswerCleaningAndTokens) {
  EXPECT_EQ(clean_answer("  <transcript>\nHello there friend\n</transcript> "), "Hello there friend");
  EXPECT_EQ(clean_answer("<transcript></transcript>"), "");
  // The tag is removed only as a pair; a lone opening tag stays. In the same way straight quotes
  // go only when something stands between them, and typographic quotes are left alone.
  EXPECT_EQ(clean_answer("<transcript>hi"), "<transcript>hi");
  EXPECT_EQ(clean_answer("\" quoted \""), "quoted");
  EXPECT_EQ(clean_answer("\"\""), "\"\"");
  EXPECT_EQ(clean_answer("\u201Ctypographic\u201D"), "\u201Ctypographic\u201D");
  // The budget starts at 96 for an empty text, has grown by 5 at length 10, and is cut off at
  // 1024, which a length of 2000 reaches.
  EXPECT_EQ(local_max_tokens(10), 101u);
  EXPECT_EQ(local_max_tokens(2000), 1024u);
  EXPECT_EQ(local_max_tokens(0), 96u);
}

TEST(FormatterSteps, LightWordCheck) {
  // "twenty" and "20" count as the same word, so writing a number in digits is no new word.
  EXPECT_EQ(light_word_check("i have twenty apples", "I have 20 apples."), std::nullopt);
  // Two new words are refused and named in the note; the next case shows that a single one passes.
  EXPECT_EQ(light_word_check("i have apples", "I really have many apples."), "light-new-words really many");
  EXPECT_EQ(light_word_check("i have apples", "I truly have apples."), std::nullopt);
  EXPECT_EQ(light_word_check("it’s fine", "It's fine."), std::nullopt);
  std::string spoken = "a b c d e f g h i j";
  // Of ten spoken words three remain, so seven are dropped and the answer is refused. With four
  // left, six are dropped and it still passes.
  EXPECT_EQ(light_word_check(spoken, "a b c"), "light-dropped-words 7");
  EXPECT_EQ(light_word_check(spoken, "a b c d"), std::nullopt);
}

TEST(FormatterSteps, ModelFileNameMustBePlain) {
  const std::filesystem::path dir = "/data/formatter";
  EXPECT_EQ(local_model_path(dir, "m.gguf"), dir / "m.gguf");
  // A name that could lead out of the folder or into a subfolder gives no path at all. The
  // backslash is refused as well, although it is not a separator on every platform.
  for (const char* bad : {"", ".", "..", "../m.gguf", "/etc/m.gguf", "sub/m.gguf", "a\\b"})
    EXPECT_EQ(local_model_path(dir, bad), std::nullopt) << bad;
}

TEST_F(FormatterPipeline, RulesTextWithoutAModelPass) {
  struct Case {
    const char* language;
    const char* text;
  } cases[] = {
      {"en", "i have twenty three apples"},  {"de", "ich habe dreiundzwanzig äpfel"},
      {"fr", "j'ai vingt trois pommes"},     {"es", "tengo veintitrés manzanas"},
      {"it", "ho ventitré mele"},            {"nl", "ik heb drieëntwintig appels"},
      {"pt", "tenho vinte e três maçãs"},    {"pl", "mam dwadzieścia trzy jabłka"},
      {"hi", "मेरे पास पच्चीस सेब हैं"},
  };
  // No model file and no on-device model: the rules text, even where a number word asks for a rewrite.
  for (const auto& c : cases) {
    AppSettings s = settings(FormatMode::Clean, FormatTone::None, FormatBackend::Auto);
    s.selected_language = c.language;
    auto out = run(c.text, s);
    // The label is a C string, so it is compared by content; EXPECT_EQ would compare pointers.
    EXPECT_STREQ(out.backend_label, "rules") << c.text;
    // The expected text comes from the rules themselves: this checks which way the text took, not
    // the wording of the rules.
    EXPECT_EQ(out.final_text, rules::apply_rules(c.text, c.language, false)) << c.text;
    EXPECT_EQ(out.rewrite, std::nullopt);
    // Under Auto a missing model is a normal state and leaves no note, whereas the Local backend
    // reports it as an error.
    EXPECT_TRUE(out.notes.empty());
  }
  // Hindi never reaches a model, whatever the mode; verbatim neither.
  AppSettings hi = settings(FormatMode::Polished, FormatTone::Formal);
  // With "auto" the language comes from the script of the text. The backend here is Local without
  // a model file, so an attempt to use the model would show as the label "local" instead of
  // "rules".
  hi.selected_language = "auto";
  EXPECT_STREQ(run("मैं कल बाज़ार जाऊँगा", hi).backend_label, "rules");
  EXPECT_STREQ(run("hello there", settings(FormatMode::Verbatim, FormatTone::Formal)).backend_label, "rules");
  EXPECT_STREQ(run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Off)).backend_label,
               "rules");
  // auto without a model file or an on-device model.
  auto none = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Auto));
  EXPECT_STREQ(none.backend_label, "rules");
  EXPECT_TRUE(none.notes.empty());
}

TEST_F(FormatterPipeline, LocalRequestsAndTheirBodies) {
  install_model(kSmallModel);
  install_model(kFewshotModel);
  server.answer("Hello world.");
  const std::string ten = "abcdefghij";
  const std::string rules_ten = rules::apply_rules(ten, "en", false);
  // The token budget follows the length of the text after the rules, so this length has to hold
  // for the 101 expected below.
  ASSERT_EQ(rules_ten.size(), 10u);
  auto out = run(ten, settings(FormatMode::Polished));
  EXPECT_STREQ(out.backend_label, "local");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body as sent, byte for byte, and the run's key.
  const auto two = build_messages(FormatMode::Polished, FormatTone::None, rules_ten, false);
  ASSERT_EQ(two.size(), 2u);
  // Comparing the raw body also catches changes in key order or number format that a parsed
  // comparison would hide.
  EXPECT_EQ(requests[0].body, llm::local_request_body(as_array(two), 101));
  EXPECT_EQ(json::parse(requests[0].body)["model"], "local");
  EXPECT_EQ(json::parse(requests[0].body)["temperature"], 0);
  EXPECT_EQ(json::parse(requests[0].body)["chat_template_kwargs"], json({{"enable_thinking", false}}));
  // Asking for the key of the model that is already running reuses its server, so this is the key
  // the request was sent with.
  const std::string key = key_for(kSmallModel);
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(requests[0].authorization, "Bearer " + key);

  // A catalog model with few-shot turns: 24 messages, and the budget's cap.
  std::string long_text;
  while (long_text.size() < 2000) long_text += "word ";
  // 400 times "word " is 2000 characters ending in a space, which trimming could take away.
  // Cutting to 1999 and adding "s" keeps the length at 2000 with a letter at the end.
  long_text.resize(1999);
  long_text += "s";
  const std::string rules_long = rules::apply_rules(long_text, "en", false);
  ASSERT_EQ(rules_long.size(), 2000u);
  (void)run(long_text, settings(FormatMode::Polished, FormatTone::None, FormatBackend::Local, kFewshotModel));
  requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto many = build_messages(FormatMode::Polished, FormatTone::None, rules_long, true);
  ASSERT_EQ(many.size(), 24u);
  // At this length the budget no longer grows, so the request carries the cap of 1024.
  EXPECT_EQ(requests[1].body, llm::local_request_body(as_array(many), 1024));
  // Another model replaced the server: a new key.
  EXPECT_NE(requests[1].authorization, requests[0].authorization);
  // Only the running model may be asked for here; asking for the small one would replace the
  // server and make another key.
  EXPECT_EQ(requests[1].authorization, "Bearer " + key_for(kFewshotModel));
}

TEST_F(FormatterPipeline, AnswersAcceptedAndRejected) {
  install_model(kSmallModel);
  struct Case {
    const char* answer;
    // A refused answer is still reported as the rewrite after cleaning. An answer with nothing in
    // it gives an empty string, not a missing value, which is kept for the case that no answer
    // came.
    std::optional<std::string> rewrite;
    std::vector<std::string> notes;
    bool accepted;
  } cases[] = {
      {"We meet at the station tomorrow.", "We meet at the station tomorrow.", {}, true},
      {"\"We meet at the station tomorrow.\"", "We meet at the station tomorrow.", {}, true},
      {"<transcript>\n\n</transcript>", "", {"empty"}, false},
      {"<transcript>   </transcript>   ", "", {"empty"}, false},
      {"", "", {"empty"}, false},
      {"Sure, we meet at the station tomorrow.", "Sure, we meet at the station tomorrow.", {"answer-opener"}, false},
      {"We meet at the station at 7 tomorrow.", "We meet at the station at 7 tomorrow.", {"number-invented 7"}, false},
  };
  const std::string spoken = "we meet at the station tomorrow";
  for (const auto& c : cases) {
    server.answer(c.answer);
    // Auto takes the local server here because the model file is installed and no on-device model
    // is set.
    auto out = run(spoken, settings(FormatMode::Polished, FormatTone::None, FormatBackend::Auto));
    EXPECT_STREQ(out.backend_label, "local") << c.answer;
    EXPECT_EQ(out.rewrite, c.rewrite) << c.answer;
    EXPECT_EQ(out.notes, c.notes) << c.answer;
    // A refused answer never reaches the user: the final text falls back to the rules text.
    EXPECT_EQ(out.final_text, c.accepted ? *c.rewrite : rules::apply_rules(spoken, "en", false)) << c.answer;
  }
  // One server served them all.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(FormatterPipeline, LightModeWordCheckAfterTheGuard) {
  install_model(kSmallModel);
  // The two commas matter: without them Light mode would not ask the model at all.
  const std::string spoken = "call anna, then bob, then carl";
  server.answer("Call Anna, then Bob, then Carl.");
  auto ok = run(spoken, settings(FormatMode::Light));
  EXPECT_TRUE(ok.notes.empty());
  EXPECT_EQ(ok.final_text, "Call Anna, then Bob, then Carl.");
  // "please" and "today" are two new words, one more than the check lets pass.
  server.answer("Please call Anna, then Bob, then Carl today.");
  auto added = run(spoken, settings(FormatMode::Light));
  EXPECT_EQ(added.notes, std::vector<std::string>{"light-new-words please today"});
  EXPECT_EQ(added.final_text, rules::apply_rules(spoken, "en", false));
  EXPECT_EQ(added.rewrite, "Please call Anna, then Bob, then Carl today.");
}

TEST_F(FormatterPipeline, BackendErrors) {
  const std::string rules_text = rules::apply_rules("hello there", "en", false);
  // No model file: the server is not started.
  auto missing = run("hello there", settings(FormatMode::Polished));
  EXPECT_STREQ(missing.backend_label, "local");
  EXPECT_EQ(missing.notes,
            std::vector<std::string>{"backend-error formatter model missing: " + (dir.path / kSmallModel).string()});
  EXPECT_EQ(missing.final_text, rules_text);
  // The file is checked before the start, so a missing model leaves no child process behind.
  EXPECT_FALSE(llm.child_pid().has_value());

  install_model(kSmallModel);
  struct Case {
    const char* reply;
    const char* note_prefix;
  } cases[] = {
      {"html", "backend-error local formatter bad response: "},
      {"empty_choices", "backend-error local formatter returned no content"},
      {"null_content", "backend-error local formatter returned no content"},
  };
  for (const auto& c : cases) {
    // Here the script is told to send a faulty reply by name, where answer() sets the text of a
    // good one.
    server.reply(c.reply);
    auto out = run("hello there", settings(FormatMode::Polished));
    EXPECT_STREQ(out.backend_label, "local") << c.reply;
    EXPECT_EQ(out.rewrite, std::nullopt) << c.reply;
    // Stops the test before notes[0] is read from an empty list.
    ASSERT_EQ(out.notes.size(), 1u) << c.reply;
    // A search that may match only at position 0 is a prefix test; for the "html" case the rest of
    // the note is not fixed.
    EXPECT_EQ(out.notes[0].rfind(c.note_prefix, 0), 0u) << out.notes[0];
    EXPECT_EQ(out.final_text, rules_text) << c.reply;
  }
  // No server program: the error of the start.
  ::setenv("TIVOK_LLAMA_SERVER", (dir.path / "no-such-server").c_str(), 1);
  // The small model's server is still running and would be reused, so the other model is needed to
  // force a start. Its file is not installed yet, and the note shows that the file is checked
  // before the program.
  auto no_program = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Local,
                                                kFewshotModel));
  EXPECT_EQ(no_program.notes, std::vector<std::string>{"backend-error formatter model missing: " +
                                                       (dir.path / kFewshotModel).string()});
  install_model(kFewshotModel);
  // Now the file exists, so the run gets as far as starting the program and reports that failure
  // instead.
  auto failed_start = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Local,
                                                  kFewshotModel));
  ASSERT_EQ(failed_start.notes.size(), 1u);
  EXPECT_EQ(failed_start.notes[0].rfind("backend-error failed to start llama-server: ", 0), 0u)
      << failed_start.notes[0];

  // A model setting that is not a plain file name never reaches a server.
  ::setenv("TIVOK_LLAMA_SERVER", kFakeServer.c_str(), 1);
  // The count before the run shows that the refused name led to no request.
  const size_t sent = server.requests().size();
  auto bad = run("hi", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Local, "../../x.gguf"));
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_EQ(bad.notes, std::vector<std::string>{"backend-error local formatter model is not a file name: ../../x.gguf"});
}

TEST_F(FormatterPipeline, OnDeviceModel) {
  auto device = std::make_shared<FakeGenerator>();
  device->reply = "We meet at the station tomorrow.";
  ondevice::set_generator(device);
  // Auto finds no model file in the folder and therefore turns to the generator set above.
  auto out = run("we meet at the station tomorrow", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Auto));
  EXPECT_STREQ(out.backend_label, "apple_intelligence");
  EXPECT_EQ(out.final_text, "We meet at the station tomorrow.");
  ASSERT_EQ(device->users.size(), 1u);
  // The model gets the text after the rules, not as spoken, wrapped in the transcript tags.
  EXPECT_EQ(device->users[0], "<transcript>\n" + rules::apply_rules("we meet at the station tomorrow", "en", false) +
                                  "\n</transcript>");
  // The on-device call takes one system and one user text, so the examples are written into the
  // system prompt instead of being sent as separate turns.
  EXPECT_EQ(device->systems[0], on_device_system_prompt(FormatMode::Polished, FormatTone::None));
  EXPECT_NE(device->systems[0].find("\n\nExamples:\n<transcript>\n"), std::string::npos);
  EXPECT_NE(device->systems[0].find("\n</transcript>\n=> "), std::string::npos);

  // Set after the successful run; from here on the generator answers with the error and the reply
  // is ignored.
  device->error = "model busy";
  auto failed = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::AppleIntelligence));
  EXPECT_EQ(failed.notes, std::vector<std::string>{"backend-error model busy"});
  device->is_available = false;
  // When this backend is chosen by name, an unavailable model is reported in a note. Auto passes
  // over it silently, as the last check shows.
  auto unavailable = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::AppleIntelligence));
  EXPECT_STREQ(unavailable.backend_label, "apple_intelligence");
  EXPECT_EQ(unavailable.notes,
            std::vector<std::string>{"backend-error Apple Intelligence is not currently available on this device."});
  // auto with neither a model file nor an available on-device model: the rules text.
  EXPECT_STREQ(run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Auto)).backend_label,
               "rules");
}

TEST_F(FormatterPipeline, EndsWithAddressesAndEmoji) {
  AppSettings s = settings(FormatMode::Clean);
  // Six words lie below the limit of Clean mode, so the emoji comes from the rules text alone.
  auto out = run("thanks for the party pizza emoji", s);
  EXPECT_STREQ(out.backend_label, "rules");
  EXPECT_EQ(out.final_text, "Thanks for the party \U0001F355");
  install_model(kSmallModel);
  // The answer still has the address and the emoji in words. Both are converted after the model
  // pass, so the final text differs from what the model sent.
  server.answer("Write to anna at example dot org, thumbs up emoji");
  auto rewritten = run("write to anna at example dot org thumbs up emoji", settings(FormatMode::Polished));
  EXPECT_EQ(rewritten.final_text, "Write to anna@example.org, \U0001F44D");
}

TEST_F(FormatterPipeline, AsynchronousEntryAndWarmUp) {
  install_model(kSmallModel);
  server.answer("Hello there.");
  // The asynchronous entry takes the record as a shared pointer, so it can stay alive for as long
  // as the work needs it.
  auto shared = std::make_shared<LocalLlm>();
  auto future = format("hello there", settings(FormatMode::Polished), shared, dir.path);
  EXPECT_EQ(future.get().final_text, "Hello there.");
  const auto pid = shared->child_pid();
  // Without a child process the later comparison of the ids would say nothing, so the test ends
  // here.
  ASSERT_TRUE(pid.has_value());

  // The warm-up reuses the running server and sends "ok" with a budget of 4.
  warm_up_local_formatter(*shared, settings(FormatMode::Clean), dir.path);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The warm-up has its own small budget of 4 instead of the one worked out from the text length,
  // whose lowest value is 96.
  EXPECT_EQ(requests[1].body,
            llm::local_request_body(as_array(build_messages(FormatMode::Clean, FormatTone::None, "ok", false)), 4));
  EXPECT_EQ(shared->child_pid(), pid);

  // On a fresh record the warm-up starts the server itself; a name that is not a file name starts none.
  LocalLlm cold;
  warm_up_local_formatter(cold, settings(FormatMode::Clean, FormatTone::None, FormatBackend::Local, "../x"), dir.path);
  // The name is refused before anything is started, so the same record can still show a first
  // start in the next step.
  EXPECT_FALSE(cold.child_pid().has_value());
  warm_up_local_formatter(cold, settings(FormatMode::Clean), dir.path);
  EXPECT_TRUE(cold.child_pid().has_value());
  // The first server is still held by `shared`, so the second must be another process.
  EXPECT_NE(cold.child_pid(), pid);
  requests = server.requests();
  // Both servers write to the same script folder, so the request of the second is the third in the
  // list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, requests[1].body);
}

}  // namespace
}  // namespace tivok::formatter
