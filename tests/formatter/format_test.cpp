// The formatter pipeline: replacements, language, the gate, the model pass through a loopback
// server or the on-device model, answer cleaning, the guard and the light word check.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "formatter/format.h"
#include "formatter/language_detect.h"
#include "formatter/llm_stand_in.h"
#include "formatter/rules.h"
#include "support/temp_dir.h"

namespace tivok::formatter {
namespace {

using nlohmann::json;

// A chat-completion server on the loopback interface that records what it is sent.
class FakeFormatterServer {
 public:
  FakeFormatterServer() {
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.status = healthy_ ? 200 : 503;
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(json::parse(req.body));
      auth_.push_back(req.get_header_value("Authorization"));
      if (!raw_reply_.empty()) {
        res.set_content(raw_reply_, "application/json");
        return;
      }
      json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content_}}}}}}};
      res.set_content(reply.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from the bind on; wait for the accept loop so that stop() reaches it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeFormatterServer() {
    server_.stop();
    thread_.join();
  }
  LocalLlm::Endpoint endpoint() const { return {static_cast<uint16_t>(port_), "run-key"}; }
  void answer(std::string content) {
    std::lock_guard<std::mutex> lock(mu_);
    content_ = std::move(content);
    raw_reply_.clear();
  }
  void raw_reply(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    raw_reply_ = std::move(body);
  }
  void set_healthy(bool h) {
    std::lock_guard<std::mutex> lock(mu_);
    healthy_ = h;
  }
  std::vector<json> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::vector<std::string> auth() {
    std::lock_guard<std::mutex> lock(mu_);
    return auth_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  bool healthy_ = true;
  std::string content_, raw_reply_;
  std::vector<json> bodies_;
  std::vector<std::string> auth_;
};

class FakeOnDevice : public OnDeviceModel {
 public:
  bool available() override { return is_available; }
  fw::Result<std::string> respond(const std::string& system, const std::string& user) override {
    std::lock_guard<std::mutex> lock(mu);
    systems.push_back(system);
    users.push_back(user);
    if (!error.empty()) return fw::err(error);
    return reply;
  }
  bool is_available = true;
  std::string reply, error;
  std::mutex mu;
  std::vector<std::string> systems, users;
};

constexpr const char* kSmallModel = "Tivok-Format-0.8B-v1-Q4_K_M.gguf";
constexpr const char* kFewshotModel = "Qwen3.5-2B-Q4_K_M.gguf";

class FormatterPipeline : public ::testing::Test {
 protected:
  void SetUp() override { set_on_device_model(nullptr); }
  void TearDown() override { set_on_device_model(nullptr); }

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
  void install_model(const std::string& name) { std::ofstream(dir.path / name) << "gguf"; }
  FormatOutcome run(std::string_view text, const AppSettings& s) { return format_blocking(text, s, llm, dir.path); }

  test::TempDir dir;
  LocalLlm llm;
};

TEST(FormatterSteps, Replacements) {
  struct Case {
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
  EXPECT_EQ(detect_language("Hello", {}), std::nullopt);
  EXPECT_EQ(detect_language("This is plainly an English sentence about the weather tomorrow.", {}), "en");
  EXPECT_EQ(detect_language("Das ist ein ganz normaler deutscher Satz über das Wetter von morgen.", {"en"}), "de");
  EXPECT_EQ(detect_language("Это совершенно обычное русское предложение о погоде на завтра.", {}), "ru");
  EXPECT_EQ(detect_language("12345678 !!!", {}), std::nullopt);
}

TEST(FormatterSteps, Gate) {
  const std::string thirty = "one " + std::string();
  std::string words30, words31;
  for (int i = 0; i < 30; ++i) words30 += (i ? " " : "") + std::string("word");
  words31 = words30 + " word";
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
  EXPECT_EQ(kRewriteCue.size(), 873u);
}

TEST(FormatterSteps, AnswerCleaningAndTokens) {
  EXPECT_EQ(clean_answer("  <transcript>\nHello there friend\n</transcript> "), "Hello there friend");
  EXPECT_EQ(clean_answer("<transcript></transcript>"), "");
  EXPECT_EQ(clean_answer("<transcript>hi"), "<transcript>hi");
  EXPECT_EQ(clean_answer("\" quoted \""), "quoted");
  EXPECT_EQ(clean_answer("\"\""), "\"\"");
  EXPECT_EQ(clean_answer("\u201Ctypographic\u201D"), "\u201Ctypographic\u201D");
  EXPECT_EQ(local_max_tokens(10), 101u);
  EXPECT_EQ(local_max_tokens(2000), 1024u);
  EXPECT_EQ(local_max_tokens(0), 96u);
}

TEST(FormatterSteps, LightWordCheck) {
  EXPECT_EQ(light_word_check("i have twenty apples", "I have 20 apples."), std::nullopt);
  EXPECT_EQ(light_word_check("i have apples", "I really have many apples."), "light-new-words really many");
  EXPECT_EQ(light_word_check("i have apples", "I truly have apples."), std::nullopt);
  EXPECT_EQ(light_word_check("it’s fine", "It's fine."), std::nullopt);
  std::string spoken = "a b c d e f g h i j";
  EXPECT_EQ(light_word_check(spoken, "a b c"), "light-dropped-words 7");
  EXPECT_EQ(light_word_check(spoken, "a b c d"), std::nullopt);
}

TEST(FormatterSteps, ModelFileNameMustBePlain) {
  const std::filesystem::path dir = "/data/formatter";
  EXPECT_EQ(local_model_path(dir, "m.gguf"), dir / "m.gguf");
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
    EXPECT_STREQ(out.backend_label, "rules") << c.text;
    EXPECT_EQ(out.final_text, rules::apply_rules(c.text, c.language, false)) << c.text;
    EXPECT_EQ(out.rewrite, std::nullopt);
    EXPECT_TRUE(out.notes.empty());
  }
  // Hindi never reaches a model, whatever the mode; verbatim neither.
  AppSettings hi = settings(FormatMode::Polished, FormatTone::Formal);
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
  FakeFormatterServer server;
  llm.set_endpoint(server.endpoint());
  server.answer("Hello world.");
  const std::string ten = "abcdefghij";
  ASSERT_EQ(rules::apply_rules(ten, "en", false).size(), 10u);
  auto out = run(ten, settings(FormatMode::Polished));
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "local");
  EXPECT_EQ(bodies[0]["temperature"], 0);
  EXPECT_EQ(bodies[0]["max_tokens"], 101);
  EXPECT_EQ(bodies[0]["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(bodies[0]["messages"].size(), 2u);
  EXPECT_EQ(server.auth()[0], "Bearer run-key");
  EXPECT_STREQ(out.backend_label, "local");

  std::string long_text;
  while (long_text.size() < 2000) long_text += "word ";
  long_text.resize(1999);
  long_text += "s";
  ASSERT_EQ(rules::apply_rules(long_text, "en", false).size(), 2000u);
  (void)run(long_text, settings(FormatMode::Polished, FormatTone::None, FormatBackend::Local, kFewshotModel));
  const auto more = server.bodies();
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1]["max_tokens"], 1024);
  EXPECT_EQ(more[1]["messages"].size(), 24u);
}

TEST_F(FormatterPipeline, AnswersAcceptedAndRejected) {
  FakeFormatterServer server;
  llm.set_endpoint(server.endpoint());
  install_model(kSmallModel);
  struct Case {
    const char* answer;
    std::optional<std::string> rewrite;
    std::vector<std::string> notes;
    bool accepted;
  } cases[] = {
      {"We meet at the station tomorrow.", "We meet at the station tomorrow.", {}, true},
      {"\"We meet at the station tomorrow.\"", "We meet at the station tomorrow.", {}, true},
      {"<transcript>\n\n</transcript>", "", {"empty"}, false},
      {"<transcript>   </transcript>   ", "", {"empty"}, false},
      {"Sure, we meet at the station tomorrow.", "Sure, we meet at the station tomorrow.", {"answer-opener"}, false},
      {"We meet at the station at 7 tomorrow.", "We meet at the station at 7 tomorrow.", {"number-invented 7"}, false},
  };
  for (const auto& c : cases) {
    server.answer(c.answer);
    auto out = run("we meet at the station tomorrow", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Auto));
    EXPECT_STREQ(out.backend_label, "local") << c.answer;
    EXPECT_EQ(out.rewrite, c.rewrite) << c.answer;
    EXPECT_EQ(out.notes, c.notes) << c.answer;
    EXPECT_EQ(out.final_text, c.accepted ? *c.rewrite : rules::apply_rules("we meet at the station tomorrow", "en", false))
        << c.answer;
  }
}

TEST_F(FormatterPipeline, LightModeWordCheckAfterTheGuard) {
  FakeFormatterServer server;
  llm.set_endpoint(server.endpoint());
  const std::string spoken = "call anna, then bob, then carl";
  server.answer("Call Anna, then Bob, then Carl.");
  auto ok = run(spoken, settings(FormatMode::Light));
  EXPECT_TRUE(ok.notes.empty());
  EXPECT_EQ(ok.final_text, "Call Anna, then Bob, then Carl.");
  server.answer("Please call Anna, then Bob, then Carl today.");
  auto added = run(spoken, settings(FormatMode::Light));
  EXPECT_EQ(added.notes, std::vector<std::string>{"light-new-words please today"});
  EXPECT_EQ(added.final_text, rules::apply_rules(spoken, "en", false));
  EXPECT_EQ(added.rewrite, "Please call Anna, then Bob, then Carl today.");
}

TEST_F(FormatterPipeline, BackendErrors) {
  struct Case {
    const char* reply;  // raw body; empty: the server is unhealthy or unset
    const char* note;
  } cases[] = {
      {"", "backend-error local formatter not healthy"},
      {"not json", "backend-error local formatter bad response: not JSON"},
      {"{\"choices\":[]}", "backend-error local formatter bad response: no choices[0].message"},
      {"{\"choices\":[{\"message\":{\"content\":\"\"}}]}", "backend-error local formatter returned no content"},
  };
  FakeFormatterServer server;
  for (const auto& c : cases) {
    if (*c.reply == 0) {
      llm.set_endpoint(std::nullopt);
    } else {
      llm.set_endpoint(server.endpoint());
      server.raw_reply(c.reply);
    }
    auto out = run("hello there", settings(FormatMode::Polished));
    EXPECT_STREQ(out.backend_label, "local");
    EXPECT_EQ(out.rewrite, std::nullopt);
    EXPECT_EQ(out.notes, std::vector<std::string>{c.note});
    EXPECT_EQ(out.final_text, rules::apply_rules("hello there", "en", false));
  }
  llm.set_endpoint(server.endpoint());
  server.set_healthy(false);
  EXPECT_EQ(run("hi", settings(FormatMode::Polished)).notes,
            std::vector<std::string>{"backend-error local formatter not healthy"});
  // A model setting that is not a plain file name never reaches the server.
  server.set_healthy(true);
  const size_t sent = server.bodies().size();
  auto bad = run("hi", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Local, "../../x.gguf"));
  EXPECT_EQ(server.bodies().size(), sent);
  ASSERT_EQ(bad.notes.size(), 1u);
  EXPECT_EQ(bad.notes[0].rfind("backend-error ", 0), 0u);
}

TEST_F(FormatterPipeline, OnDeviceModel) {
  auto device = std::make_shared<FakeOnDevice>();
  device->reply = "We meet at the station tomorrow.";
  set_on_device_model(device);
  auto out = run("we meet at the station tomorrow", settings(FormatMode::Polished, FormatTone::None, FormatBackend::Auto));
  EXPECT_STREQ(out.backend_label, "apple_intelligence");
  EXPECT_EQ(out.final_text, "We meet at the station tomorrow.");
  ASSERT_EQ(device->users.size(), 1u);
  EXPECT_EQ(device->users[0], "<transcript>\n" + rules::apply_rules("we meet at the station tomorrow", "en", false) +
                                  "\n</transcript>");
  EXPECT_NE(device->systems[0].find("\n\nExamples:\n<transcript>\n"), std::string::npos);
  EXPECT_NE(device->systems[0].find("\n</transcript>\n=> "), std::string::npos);

  device->error = "model busy";
  auto failed = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::AppleIntelligence));
  EXPECT_EQ(failed.notes, std::vector<std::string>{"backend-error model busy"});
  device->is_available = false;
  auto unavailable = run("hello there", settings(FormatMode::Polished, FormatTone::None, FormatBackend::AppleIntelligence));
  EXPECT_STREQ(unavailable.backend_label, "apple_intelligence");
  ASSERT_EQ(unavailable.notes.size(), 1u);
  EXPECT_EQ(unavailable.notes[0].rfind("backend-error ", 0), 0u);
  EXPECT_EQ(process_text_with_apple_llm(std::string("a\0b", 3), "x", 0).error(),
            "nul byte found in provided data at position: 1");
}

TEST_F(FormatterPipeline, EndsWithAddressesAndEmoji) {
  AppSettings s = settings(FormatMode::Clean);
  auto out = run("thanks for the party pizza emoji", s);
  EXPECT_STREQ(out.backend_label, "rules");
  EXPECT_EQ(out.final_text, "Thanks for the party \U0001F355");
  FakeFormatterServer server;
  llm.set_endpoint(server.endpoint());
  server.answer("Write to anna at example dot org, thumbs up emoji");
  auto rewritten = run("write to anna at example dot org thumbs up emoji", settings(FormatMode::Polished));
  EXPECT_EQ(rewritten.final_text, "Write to anna@example.org, \U0001F44D");
}

TEST_F(FormatterPipeline, AsynchronousEntryAndWarmUp) {
  FakeFormatterServer server;
  auto shared = std::make_shared<LocalLlm>();
  shared->set_endpoint(server.endpoint());
  server.answer("Hello there.");
  auto future = format("hello there", settings(FormatMode::Polished), shared, dir.path);
  EXPECT_EQ(future.get().final_text, "Hello there.");

  warm_up_local_formatter(*shared, settings(FormatMode::Clean), dir.path);
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["max_tokens"], 4);
  EXPECT_EQ(bodies[1]["messages"].back()["content"].get<std::string>().find("ok") != std::string::npos, true);
}

}  // namespace
}  // namespace tivok::formatter
