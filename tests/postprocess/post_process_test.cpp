// The post-processing pipeline: snippets, the formatter by target, the language-model stage
// against a loopback chat-completion server, spoken code syntax, British spelling, translation.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "apple_intelligence/apple_intelligence.h"
#include "formatter/devsyntax.h"
#include "formatter/output_language.h"
#include "formatter/strings.h"
#include "llm/llama_script.h"
#include "llm/model_catalog.h"
#include "llm/voice_edit.h"
#include "postprocess/edit_model_warmup.h"
#include "postprocess/post_process.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

using nlohmann::json;

// An OpenAI-style chat-completion server on the loopback interface that records the bodies.
class ChatServer {
 public:
  // The routes are registered and the port is bound before the thread starts listening, and the
  // constructor returns only once the server runs. A test can therefore use base_url() at once.
  // The handlers run on the server's threads, so they take mu_ for the state that the accessors
  // read.
  ChatServer() {
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++health_checks_;
      res.status = 200;
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before the reply goes out, so a client that has its answer will
      // find its body in bodies().
      bodies_.push_back(json::parse(req.body));
      // A request without the header records an empty string, which keeps auth_ in step with
      // bodies_.
      auth_.push_back(req.get_header_value("Authorization"));
      // With no replies set, the answer is status 200 with empty content.
      const Reply r = replies_.empty() ? Reply{} : replies_.front();
      // The front entry is dropped only while another follows. With {500, 200} the first request
      // gets 500 and each later one gets 200.
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      res.status = r.status;
      if (r.raw) {
        res.set_content(*r.raw, "application/json");
        return;
      }
      // The nested braces build {"choices":[{"message":{"role":...,"content":...}}]}; the extra
      // level makes choices an array of one object.
      res.set_content(json({{"choices", {{{"message", {{"role", "assistant"}, {"content", r.content}}}}}}}).dump(),
                      "application/json");
    });
    // The system picks a free port, so servers in parallel tests do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ChatServer() {
    // Stopping makes listen_after_bind() return, which lets the join finish. Destroying a thread
    // that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  // One scripted answer. Without raw, content is wrapped as the message of a single choice; with
  // raw, content is ignored. The status applies to both.
  struct Reply {
    int status = 200;
    std::string content;
    std::optional<std::string> raw;  // the whole body instead of a choice with `content`
  };
  // Replies in order; the last one repeats.
  void replies(std::vector<Reply> r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(r);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<json> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::vector<std::string> auth() {
    std::lock_guard<std::mutex> lock(mu_);
    return auth_;
  }
  int health_checks() {
    std::lock_guard<std::mutex> lock(mu_);
    return health_checks_;
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  // Ends in /v1, the prefix of the chat route above; the client adds the rest of the path.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<json> bodies_;
  std::vector<std::string> auth_;
  int health_checks_ = 0;
};

// The structured request drops the placeholder and sends the rest as the system message, while the
// legacy request puts the dictation in its place.
constexpr const char* kPrompt = "Clean up this dictation:\n${output}";

// The common starting point: no formatter backend, Clean style, and three prompts. One has the
// placeholder, one is only whitespace and one has no placeholder; the first is selected.
AppSettings base_settings() {
  AppSettings s;
  s.format_backend = FormatBackend::Off;
  s.format_mode = FormatMode::Clean;
  s.post_process_prompts = {{"p1", "Clean", kPrompt}, {"empty", "Empty", "  \n "}, {"plain", "Plain", "Fix it."}};
  s.post_process_selected_prompt_id = "p1";
  return s;
}

// Makes the test server the only provider. The id also keys the model and API key maps, so a test
// that changes one of them must use the same id. The server must outlive the runs made with these
// settings.
AppSettings llm_settings(const ChatServer& server, bool structured, std::string id = "openai") {
  AppSettings s = base_settings();
  s.post_process_provider_id = id;
  PostProcessProvider p;
  p.id = id;
  p.label = id;
  p.base_url = server.base_url();
  p.supports_structured_output = structured;
  s.post_process_providers = {p};
  s.post_process_models[id] = "gpt-test";
  s.post_process_api_keys.keys[id] = "sk-test";
  return s;
}

// Runs the pipeline with a formatter folder that does not exist and no language models in the
// context, so a result can come only from the built-in rules or the configured provider.
PostProcessOutput run(const AppSettings& s, std::string text, std::optional<std::string> target = std::nullopt,
                      bool post_process = false, bool raw = false) {
  PostProcessContext context;
  context.formatter_folder = "/nonexistent-formatter";
  return post_process_with(s, context, std::move(text), target, post_process, raw);
}

TEST(PostProcessHelpers, TextHelpers) {
  // Case, punctuation and outer spaces go, so a spoken phrase can match a snippet name whatever
  // way it was transcribed.
  EXPECT_EQ(normalize_spoken_phrase("  Insert, MY Address!  "), "insert my address");
  // A dash and a tab separate words, an apostrophe inside a word stays, and lower-casing covers
  // letters beyond ASCII.
  EXPECT_EQ(normalize_spoken_phrase("Ünïcode—don't\tstop"), "ünïcode don't stop");
  EXPECT_EQ(normalize_spoken_phrase("?!"), "");

  // Each placeholder is cut out and only the ends are trimmed, so the two spaces around the first
  // one remain side by side.
  EXPECT_EQ(substitute_output_placeholder("  Fix ${output} and ${output}\n"), "Fix  and");
  EXPECT_EQ(substitute_output_placeholder("${output}"), "");

  // Only a closed block at the start is removed, up to its first closing tag. An unclosed block or
  // one further on stays in the text.
  const std::vector<std::pair<std::string, std::string>> think = {
      {"  <think>plan</think>\n Answer  ", "Answer"},
      {"<think>a</think>b</think>c", "b</think>c"},
      {"<think>never closed", "<think>never closed"},
      {"Answer <think>x</think> y", "Answer <think>x</think> y"},
  };
  for (const auto& [in, want] : think) EXPECT_EQ(strip_think_tags(in), want) << in;

  // Zero-width characters and the byte order mark disappear, but the no-break space is visible
  // spacing and stays.
  EXPECT_EQ(strip_invisible_characters("a\u200Bb\u200Cc\u200Dd\uFEFFe\u00A0f"), "abcde\u00A0f");
  // The capital of ß is two letters, so the text grows by one character.
  EXPECT_EQ(formatter::strings::upper_first("ßtraße"), "SStraße");
}

TEST(PostProcessHelpers, TerminalAppsAndLanguageNames) {
  // These ids include editors with a built-in terminal, not just terminal programs.
  for (const char* id : {"com.apple.Terminal", "com.microsoft.VSCode", "com.jetbrains.CLion", "com.vscodium.codium",
                         "com.todesktop.230313mzl4w4u92", "net.kovidgoyal.kitty"})
    EXPECT_TRUE(devsyntax::is_terminal_app(id)) << id;
  // Matching is case-sensitive, and com.jetbrains without a product name after it does not count
  // although com.jetbrains.CLion does.
  for (const char* id : {"com.apple.terminal", "com.apple.Safari", "com.jetbrains", "", "org.alacritty.x"})
    EXPECT_FALSE(devsyntax::is_terminal_app(id)) << id;
  EXPECT_EQ(language_name_for_code("de"), "German");
  EXPECT_EQ(language_name_for_code("hi"), "Hindi");
  // Codes must match exactly: neither upper case nor a region suffix is folded. A code without a
  // name, such as ja, gives nullopt, and the translation step is then skipped.
  EXPECT_EQ(language_name_for_code("DE"), std::nullopt);
  EXPECT_EQ(language_name_for_code("ja"), std::nullopt);
  EXPECT_EQ(language_name_for_code("de-AT"), std::nullopt);
}

// A case command joins the words after it until an end phrase, punctuation, an operator word or
// the limit of six words. In the kebab row "seven" is the seventh word and stays apart; in the let
// row "equals" ends the name and turns into the operator.
TEST(CodeSyntax, SpokenCodeTable) {
  // Some rows guard against changing too much: a command with no words to join stays as spoken,
  // "stop" ends a name only as part of "stop case", "comma" is not replaced, and text without a
  // command keeps its spacing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"snake case get user id end case please", "get_user_id please"},
      {"camel case is valid", "isValid"},
      {"pascal case user name here", "UserNameHere"},
      {"constant case max retries", "MAX_RETRIES"},
      {"screaming snake case api key", "API_KEY"},
      {"kebab case one two three four five six seven", "one-two-three-four-five-six seven"},
      {"dash case main menu, then", "main-menu, then"},
      {"let camel case user name equals five", "let userName = five"},
      {"snake case stop case", "snake case stop case"},
      {"camel case stop sign stop case now", "stopSign now"},
      {"snake case", "snake case"},
      {"x equals equals y", "x == y"},
      {"x equals y", "x = y"},
      {"a not equals b", "a != b"},
      {"a triple equals b", "a === b"},
      {"f fat arrow g thin arrow h", "f => g -> h"},
      {"open paren x comma y close paren", "(x comma y)"},
      {"foo open paren", "foo("},
      {"my underscore var", "my_var"},
      {"list open bracket i close bracket", "list[i]"},
      {"open curly brace x close curly brace", "{ x }"},
      {"open curly y close brace", "{ y }"},
      {"He said \u201Chi\u201D and \u201Ebye\u201C", "He said \"hi\" and \"bye\""},
      {"the equalsign  stays   spaced", "the equalsign  stays   spaced"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(devsyntax::apply_spoken_code_syntax(in), want) << in;
}

TEST(PostProcessPipeline, SnippetPath) {
  AppSettings s = base_settings();
  s.british_spelling = true;
  // The names overlap on purpose: "insert" is a snippet and also a lead-in word, so "insert" alone
  // must give that snippet while "Insert, my address!" gives the address.
  s.snippets = {{"Empty one", ""},
                {"my address", "1 Color Road, x equals y"},
                {"signature", "Regards,\n1. first\n**Ana**"},
                {"insert", "the insert snippet"}};
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"Insert, my address!", "1 Color Road, x equals y"},
      {"Type: my address.", "1 Color Road, x equals y"},
      {"my address", "1 Color Road, x equals y"},
      {"insert", "the insert snippet"},
  };
  for (const auto& [spoken, want] : plain) {
    // A terminal target with British spelling on: the snippet text reaches none of them.
    const auto out = run(s, spoken, "com.apple.Terminal");
    EXPECT_TRUE(out.from_snippet) << spoken;
    // The snippet contains "Color" and "equals", which the spelling and code steps would change to
    // "Colour" and "=" if it passed through them.
    EXPECT_EQ(out.text, want) << spoken;
    EXPECT_FALSE(out.html) << spoken;
    EXPECT_FALSE(out.post_processed_text) << spoken;
  }
  // A snippet with empty text does not match, so the phrase is treated as normal dictation instead
  // of being erased.
  EXPECT_FALSE(run(s, "empty one").from_snippet);

  const auto rich = run(s, "expand signature", std::nullopt, true);
  EXPECT_TRUE(rich.from_snippet);
  // Markdown in a snippet yields two forms: HTML with the bold tag and plain text without the
  // asterisks.
  ASSERT_TRUE(rich.html);
  EXPECT_NE(rich.html->find("<b>Ana</b>"), std::string::npos) << *rich.html;
  EXPECT_EQ(rich.text.find("**"), std::string::npos) << rich.text;

  // The raw flag wins over post_process and also turns off the snippet lookup, so the name itself
  // comes out.
  const auto raw = run(s, "my address", "com.apple.Terminal", true, true);
  EXPECT_FALSE(raw.from_snippet);
  EXPECT_EQ(raw.text, "my address");
  EXPECT_FALSE(raw.post_processed_text);
}

// The text holds something for several steps to change: "color" for spelling, "equals" for code
// syntax in a terminal, "twenty five" for the formatter, and a German output language. Raw mode
// returns it untouched and records no processed text or prompt.
TEST(PostProcessPipeline, RawLeavesEverything) {
  AppSettings s = base_settings();
  s.british_spelling = true;
  s.output_language = "de";
  const auto out = run(s, "the color equals twenty five", "com.apple.Terminal", false, true);
  EXPECT_EQ(out.text, "the color equals twenty five");
  EXPECT_FALSE(out.post_processed_text);
  EXPECT_FALSE(out.post_process_prompt);
}

TEST(PostProcessPipeline, FormatterStyleByTarget) {
  AppSettings s = base_settings();
  const std::string spoken = "i bought twenty five apples";
  const auto plain = run(s, spoken, "com.apple.Safari");
  EXPECT_NE(plain.text.find("25"), std::string::npos) << plain.text;
  // The formatter's change also counts as post-processing, so the processed text is reported even
  // without a language model.
  EXPECT_EQ(plain.post_processed_text, plain.text);

  // A terminal without a style of its own is formatted verbatim: the spoken number stays.
  const auto terminal = run(s, spoken, "com.apple.Terminal");
  EXPECT_NE(terminal.text.find("twenty five"), std::string::npos) << terminal.text;
  // On X11 the target is the window class: a terminal's counts as well.
  const auto x11_terminal = run(s, spoken, "Gnome-terminal");
  EXPECT_NE(x11_terminal.text.find("twenty five"), std::string::npos) << x11_terminal.text;

  // A style stored for the app replaces the verbatim default of terminals, so the number becomes
  // 25 again.
  s.format_app_styles["com.apple.Terminal"] = {FormatMode::Clean, FormatTone::None};
  const auto styled = run(s, spoken, "com.apple.Terminal");
  EXPECT_NE(styled.text.find("25"), std::string::npos) << styled.text;

  // It works the other way too: the app's Verbatim style overrides the general Clean mode for a
  // target that is not a terminal.
  s.format_app_styles["com.apple.Safari"] = {FormatMode::Verbatim, FormatTone::None};
  EXPECT_NE(run(s, spoken, "com.apple.Safari").text.find("twenty five"), std::string::npos);
}

// Points the formatter at a local model that cannot answer. The dictation must still produce text,
// and the user gets one report for the whole run.
TEST(PostProcessPipeline, FormatterBackendErrorIsReportedOnce) {
  AppSettings s = base_settings();
  s.format_backend = FormatBackend::Local;
  s.format_local_model = "Tivok-Format-0.8B-v1-Q4_K_M.gguf";
  std::vector<std::string> reported;
  PostProcessContext context;
  context.local_llm = std::make_shared<LocalLlm>();  // no server runs
  context.formatter_folder = "/nonexistent-formatter";
  // The callback receives only the kind of error; collecting the kinds in a list makes a second
  // report visible.
  context.report_error = [&](const std::string& kind) { reported.push_back(kind); };
  const auto out = post_process_with(s, context, "first buy milk second buy eggs", std::nullopt, false, false);
  EXPECT_FALSE(out.text.empty());
  EXPECT_EQ(reported, std::vector<std::string>{"formatter_failed"});
}

TEST(LanguageModelStage, StructuredRequestAndReply) {
  ChatServer server;
  // The reply tests the order of cleaning: the think block must go before the rest can be parsed
  // as JSON, and the invisible characters are then removed from the field's value.
  server.replies({{200, "<think>hmm</think>\n{\"transcription\": \"Hello,\u200B world.\uFEFF\"}"}});
  const auto out = run(llm_settings(server, true), "hello world", std::nullopt, true);
  EXPECT_EQ(out.text, "Hello, world.");
  EXPECT_EQ(out.post_processed_text, "Hello, world.");
  // The prompt is reported as it is stored, with the placeholder still in it, not as it was sent.
  EXPECT_EQ(out.post_process_prompt, kPrompt);

  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& b = bodies[0];
  EXPECT_EQ(b["model"], "gpt-test");
  // The instructions and the dictation travel in separate messages: the prompt without its
  // placeholder as system, the spoken text as user.
  const json messages = json::array({{{"role", "system"}, {"content", "Clean up this dictation:"}},
                                     {{"role", "user"}, {"content", "hello world"}}});
  EXPECT_EQ(b["messages"], messages);
  // Compared as parsed JSON, so key order and spacing do not matter.
  const json schema = json::parse(R"({"type":"object",
      "properties":{"transcription":{"type":"string","description":"The cleaned and processed transcription text"}},
      "required":["transcription"],"additionalProperties":false})");
  EXPECT_EQ(b["response_format"]["type"], "json_schema");
  EXPECT_EQ(b["response_format"]["json_schema"]["schema"], schema);
  EXPECT_EQ(server.auth(), std::vector<std::string>{"Bearer sk-test"});
}

// A successful reply that does not follow the schema is still an answer. It is used whole as plain
// text after the usual cleaning: {"transcription": 5} has the field, but not as a string, so the
// JSON itself becomes the result.
TEST(LanguageModelStage, StructuredRepliesThatAreNotTheSchema) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<think>x</think> Plain\u200D answer", "Plain answer"},
      {"{\"text\": \"no field\"}", "{\"text\": \"no field\"}"},
      {"{\"transcription\": 5}", "{\"transcription\": 5}"},
      {"[\"a\"]", "[\"a\"]"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the request count at zero.
    ChatServer server;
    server.replies({{200, c.content}});
    const auto out = run(llm_settings(server, true), "spoken", std::nullopt, true);
    EXPECT_EQ(out.text, c.want) << c.content;
    EXPECT_EQ(out.post_processed_text, c.want) << c.content;
    EXPECT_EQ(server.bodies().size(), 1u) << "no legacy retry for " << c.content;
  }
}

// An HTTP error on the structured request leads to one more request in the legacy form. The first
// scripted reply is the 500 and the second the answer, so two bodies prove a single retry.
TEST(LanguageModelStage, StructuredErrorFallsBackToLegacyOnce) {
  ChatServer server;
  server.replies({{500, "", "{\"error\":\"boom\"}"}, {200, "<think>t</think>Legacy\u200B text"}});
  const auto out = run(llm_settings(server, true), "hello there", std::nullopt, true);
  EXPECT_EQ(out.text, "Legacy text");
  EXPECT_EQ(out.post_process_prompt, kPrompt);
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].contains("response_format"));
  EXPECT_FALSE(bodies[1].contains("response_format"));
  // The legacy form has one user message, with the dictation put in place of the placeholder.
  EXPECT_EQ(bodies[1]["messages"],
            json::array({{{"role", "user"}, {"content", "Clean up this dictation:\nhello there"}}}));
}

// When no usable answer arrives, the dictation goes on through the later steps. "color" becoming
// "colour" shows that they ran, and the missing prompt shows that no model result was used.
TEST(LanguageModelStage, FailuresKeepTheText) {
  struct Case {
    const char* name;
    bool structured;
    std::vector<ChatServer::Reply> replies;
    // How many requests the case must cause. A status 500 on the structured form costs two,
    // because the single reply repeats for the legacy attempt; a status 200 with unusable content
    // costs one, as it starts no retry.
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"legacy 500", false, {{500, "", "oops"}}, 1},
      {"structured then legacy 500", true, {{500, "", "oops"}}, 2},
      {"structured null content", true, {{200, "", "{\"choices\":[{\"message\":{\"content\":null}}]}"}}, 1},
      {"legacy no choices", false, {{200, "", "{\"choices\":[]}"}}, 1},
      {"legacy body not JSON", false, {{200, "", "not json"}}, 1},
  };
  for (const auto& c : cases) {
    ChatServer server;
    server.replies(c.replies);
    AppSettings s = llm_settings(server, c.structured);
    s.british_spelling = true;  // the tail still runs
    const auto out = run(s, "the color is fine", std::nullopt, true);
    EXPECT_EQ(out.text, "the colour is fine") << c.name;
    EXPECT_EQ(out.post_processed_text, "the colour is fine") << c.name;
    EXPECT_FALSE(out.post_process_prompt) << c.name;
    EXPECT_EQ(server.bodies().size(), c.requests) << c.name;
  }
}

// Each case starts from settings that work and breaks one condition, so the skip can be put down
// to that condition.
TEST(LanguageModelStage, SkipsSendNothing) {
  // One server serves the whole loop, so the check at the end covers the cases together.
  ChatServer server;
  server.replies({{200, "changed"}});
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    // The default lets a case name only its change; the blank-text case is the one that replaces
    // it.
    std::string text = "the color";
  };
  const std::vector<Case> cases = {
      {"empty text", [](AppSettings&) {}, "   "},
      {"unknown provider", [](AppSettings& s) { s.post_process_provider_id = "other"; }},
      {"no model", [](AppSettings& s) { s.post_process_models.clear(); }},
      {"blank model", [](AppSettings& s) { s.post_process_models["openai"] = "  "; }},
      {"no prompt selected", [](AppSettings& s) { s.post_process_selected_prompt_id.reset(); }},
      {"prompt not found", [](AppSettings& s) { s.post_process_selected_prompt_id = "gone"; }},
      {"blank prompt", [](AppSettings& s) { s.post_process_selected_prompt_id = "empty"; }},
  };
  for (const auto& c : cases) {
    AppSettings s = llm_settings(server, false);
    s.british_spelling = true;
    c.change(s);
    const auto out = run(s, c.text, std::nullopt, true);
    const bool blank = c.text == "   ";
    // A skipped model stage does not skip the spelling step, so "the color" still changes. Blank
    // text comes back with its three spaces.
    EXPECT_EQ(out.text, blank ? c.text : "the colour") << c.name;
    EXPECT_FALSE(out.post_process_prompt) << c.name;
  }
  EXPECT_TRUE(server.bodies().empty());
}

TEST(LanguageModelStage, LegacyPromptWithoutPlaceholderIsSentAsStored) {
  ChatServer server;
  server.replies({{200, "done"}});
  AppSettings s = llm_settings(server, false, "custom");
  s.post_process_selected_prompt_id = "plain";
  // A missing key does not stop the request; it goes out and the server records an empty
  // Authorization value.
  s.post_process_api_keys.keys.clear();
  const auto out = run(s, "the dictation", std::nullopt, true);
  EXPECT_EQ(out.text, "done");
  EXPECT_EQ(out.post_process_prompt, "Fix it.");
  ASSERT_EQ(server.bodies().size(), 1u);
  // Nothing is appended to a prompt without the placeholder, so the dictation is not part of the
  // message.
  EXPECT_EQ(server.bodies()[0]["messages"], json::array({{{"role", "user"}, {"content", "Fix it."}}}));
  EXPECT_EQ(server.auth(), std::vector<std::string>{""});
}

TEST(LanguageModelStage, OnDeviceProvider) {
  // Stands in for the on-device model. It records what it is asked and gives the same five words
  // each time, with a zero-width space among them to show that this path cleans its answer as
  // well.
  struct FakeModel : ondevice::Generator {
    bool available() override { return true; }
    fw::Result<std::string> respond_structured(const std::string& system, const std::string& user) override {
      systems.push_back(system);
      users.push_back(user);
      return std::string("one two three four\u200B five");
    }
    // The plain form returns an error, so the expected words can come only from the structured
    // call.
    fw::Result<std::string> respond_plain(const std::string&, const std::string&) override {
      return fw::err("not asked");
    }
    std::vector<std::string> systems, users;
  };
  auto model = std::make_shared<FakeModel>();
  // The generator is shared by the whole process and stays set until it is replaced, which is why
  // the test ends by setting it to null.
  ondevice::set_generator(model);
  ChatServer server;
  AppSettings s = llm_settings(server, true, "apple_intelligence");
  // For this provider the model field can hold a word limit. This value is not a number, so the
  // five words are kept.
  s.post_process_models["apple_intelligence"] = "Apple Intelligence";
  EXPECT_EQ(run(s, "spoken words", std::nullopt, true).text, "one two three four five");
  // Spaces around the number are ignored: the limit is 3, and "one two three four five" is cut
  // after "three".
  s.post_process_models["apple_intelligence"] = " 3 ";
  const auto limited = run(s, "spoken words", std::nullopt, true);
  EXPECT_EQ(limited.text, "one two three");
  EXPECT_EQ(limited.post_process_prompt, kPrompt);
  ASSERT_EQ(model->users.size(), 2u);
  EXPECT_EQ(model->users[0], "spoken words");
  EXPECT_EQ(model->systems[0], "Clean up this dictation:");
  // The provider entry does hold the server's address, yet the on-device path must not contact it.
  EXPECT_TRUE(server.bodies().empty());

  ondevice::set_generator(nullptr);  // unavailable: the text stays
  EXPECT_EQ(run(s, "spoken words", std::nullopt, true).text, "spoken words");
}

// The server repeats one reply for the three runs, so the target alone decides whether "equals
// equals" becomes "==". The step works on the model's answer, not on the spoken text.
TEST(PostProcessTail, CodeSyntaxOnlyForTerminals) {
  ChatServer server;
  server.replies({{200, "{\"transcription\": \"if x equals equals y\"}"}});
  const AppSettings s = llm_settings(server, true);
  EXPECT_EQ(run(s, "spoken", "com.microsoft.VSCode", true).text, "if x == y");
  EXPECT_EQ(run(s, "spoken", std::nullopt, true).text, "if x equals equals y");
  EXPECT_EQ(run(s, "spoken", "com.apple.Safari", true).text, "if x equals equals y");
}

TEST(PostProcessTail, BritishSpellingByLanguage) {
  AppSettings s = base_settings();
  s.british_spelling = true;
  s.format_mode = FormatMode::Verbatim;
  // Long enough for its language to be told; the same sentence with "color" added must keep the
  // American form.
  const std::string german = "Die Farbe des Autos gefällt mir sehr gut, aber der Preis ist leider viel zu hoch";
  EXPECT_EQ(run(s, german).text.find("colour"), std::string::npos);
  EXPECT_NE(run(s, german + " color").text.find("color"), std::string::npos);
  const auto short_text = run(s, "color");
  // A single word gives little to judge a language by and is still converted. The capital letter
  // comes from the formatter, which also runs in Verbatim mode.
  EXPECT_EQ(short_text.text, "Colour");
  EXPECT_EQ(short_text.post_processed_text, short_text.text);
  const auto english = run(s, "I really like the color of this car and the organization of the whole event");
  EXPECT_NE(english.text.find("colour"), std::string::npos) << english.text;
  EXPECT_NE(english.text.find("organisation"), std::string::npos) << english.text;

  s.output_language = "ja";  // an output language turns British spelling off, even one without a name
  EXPECT_EQ(run(s, "color").text, "Color");
}

// The translation goes to the edit model's server: the real EditLlm starts the scripted
// `llama-server`, which answers from its script folder and records what it was sent.
class EditServer : public ::testing::Test {
 protected:
  // The variables are set before a test starts the server; constructing the EditLlm member earlier
  // starts no process.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kFakeServer.c_str(), 1);
    ::setenv("FAKE_LLAMA_SCRIPT", script.path.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FAKE_LLAMA_SCRIPT"); }
  // The edit model at its catalog size (sparse).
  void install_edit_model() {
    const auto path = edit_model_path(folder.path);
    std::ofstream(path).close();
    // Growing an empty file to the catalog size gives it the right length without writing the
    // data.
    std::filesystem::resize_file(path, download::load_model_catalog().find(download::kEditModelFile)->size_bytes);
  }
  void answer(const std::string& content) { llama.answer(content); }
  std::vector<json> bodies() const { return llama.bodies(); }
  // Hides the free run() above, so these tests use the fixture's folder and its EditLlm. Both stay
  // the same within a test, so later runs can reuse the started server.
  PostProcessOutput run(const AppSettings& s, std::string text) {
    PostProcessContext context;
    context.formatter_folder = folder.path;
    context.edit_llm = edit;
    return post_process_with(s, context, std::move(text), std::nullopt, false, false);
  }
  static inline const std::filesystem::path kFakeServer =
      std::filesystem::path(TIVOK_BINARY_DIR) / "tests/fake_llama/llama-server";
  test::TempDir runtime, script, folder;
  // Built from script.path, so it must be declared after script.
  test::LlamaScript llama{script.path};
  // Declared last and so destroyed first, while the temporary folders still exist, unless a copy
  // of the pointer is held elsewhere.
  std::shared_ptr<EditLlm> edit = std::make_shared<EditLlm>();
};

TEST_F(EditServer, Translation) {
  install_edit_model();
  answer("Hallo Welt");
  AppSettings s = base_settings();
  s.format_mode = FormatMode::Verbatim;
  s.british_spelling = true;
  // The code ja has no language name here, so there is no instruction to build and no request is
  // made; the formatter's capital letter is the only change.
  s.output_language = "ja";
  EXPECT_EQ(run(s, "hello world").text, "Hello world");
  EXPECT_TRUE(bodies().empty());

  s.output_language = "de";
  const auto out = run(s, "hello color");
  EXPECT_EQ(out.text, "Hallo Welt");
  EXPECT_EQ(out.post_processed_text, "Hallo Welt");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // No British spelling before a translation.
  EXPECT_EQ(sent[0]["messages"], command::build_edit_messages("translate to German", "Hello color"));

  // A refused answer keeps the text; the empty text is not sent.
  answer("Sure, here it is: Hallo Welt");
  // The answer adds a chatty lead-in and is rejected, so the formatted dictation is returned.
  EXPECT_EQ(run(s, "hello world").text, "Hello world");
  EXPECT_EQ(run(s, "").text, "");
  // One request for "hello color" and one for the refused answer; the empty text adds none.
  EXPECT_EQ(bodies().size(), 2u);
  // Without the edit model (and no on-device model) nothing is sent.
  std::filesystem::remove(edit_model_path(folder.path));
  EXPECT_EQ(run(s, "hello world").text, "Hello world");
  // The count stays at two, so the removed file stops the request even though the server was
  // already started.
  EXPECT_EQ(bodies().size(), 2u);
}

TEST_F(EditServer, WarmUpStartsOnlyWithTheModelFile) {
  EXPECT_EQ(edit_model_path(folder.path), folder.path / "Qwen3.5-2B-Q4_K_M.gguf");
  warm_edit_model(*edit, folder.path);
  // Without the file the warm-up does nothing and does not report a failure here.
  EXPECT_FALSE(edit->llm().child_pid().has_value());
  // Four bytes are enough: the scripted server needs no real model, and the warm-up starts with a
  // file of this size.
  std::ofstream(edit_model_path(folder.path)) << "gguf";
  warm_edit_model(*edit, folder.path);
  ASSERT_TRUE(edit->llm().child_pid().has_value());
  // The server it started is healthy and serves that model: the same one is reused.
  const auto pid = edit->llm().child_pid();
  auto endpoint = edit->llm().ensure_running(edit_model_path(folder.path));
  ASSERT_TRUE(endpoint.ok()) << endpoint.error();
  EXPECT_TRUE(LocalLlm::health_check(endpoint->socket, std::chrono::seconds(30)));
  // An equal process id shows that ensure_running() took over the warm server and did not start a
  // second one.
  EXPECT_EQ(edit->llm().child_pid(), pid);
}

}  // namespace
}  // namespace tivok
