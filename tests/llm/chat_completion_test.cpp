#include "llm_client/chat_completion.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "log_capture.h"
#include "llm_client/provider_rules.h"
#include "llm_client/model_list.h"
#include "logging.h"
#include "postprocess/post_process.h"
#include "script_server.h"

namespace tivok::llm_client {
namespace {

using test::Reply;
using test::ScriptServer;

constexpr const char* kKey = "sk-DISTINCTIVE-key-7f3a9c";

PostProcessProvider provider(const std::string& id, const std::string& base) {
  PostProcessProvider p;
  p.id = id;
  p.label = id;
  p.base_url = base;
  return p;
}

std::string ok_body(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

TEST(ChatCompletion, BodyMembersInOrderWithSchemaAndEachReasoningStyle) {
  ScriptServer server;
  const nlohmann::json schema = nlohmann::json::parse(
      R"({"type":"object","properties":{"transcription":{"type":"string","description":"The cleaned and processed transcription text"}},"required":["transcription"],"additionalProperties":false})");
  struct Case {
    std::string id, base_suffix;
    bool disable;
    std::string reasoning_tail;
  };
  const Case cases[] = {
      {"openrouter", "", true, R"(,"reasoning":{"effort":"none","exclude":true})"},
      {"custom", "/API.DeepSeek.com/v1", true, R"(,"thinking":{"type":"disabled"})"},
      {"custom", "/v1", true, R"(,"reasoning_effort":"none")"},
      {"openai", "/v1", false, ""},
  };
  for (const auto& c : cases) {
    server.script({{200, ok_body(R"({"transcription":"Hi."})")}});
    auto r = send_chat_completion(provider(c.id, server.base() + c.base_suffix), kKey, "m-1", "hello there",
                                  std::string("Be brief."), schema, c.disable);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), std::optional<std::string>(R"({"transcription":"Hi."})"));
    const auto req = server.requests().back();
    EXPECT_EQ(req.path, c.base_suffix + "/chat/completions");
    EXPECT_EQ(req.body,
              std::string(R"({"model":"m-1","messages":[{"role":"system","content":"Be brief."},)"
                          R"({"role":"user","content":"hello there"}],"stream":false,)"
                          R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
                          R"("strict":true,"schema":{"additionalProperties":false,"properties":{"transcription":)"
                          R"({"description":"The cleaned and processed transcription text","type":"string"}},)"
                          R"("required":["transcription"],"type":"object"}}})") +
                  c.reasoning_tail + "}")
        << c.id << c.base_suffix;
  }
}

TEST(ChatCompletion, HeadersPerProviderAndKey) {
  ScriptServer server;
  server.script({{200, ok_body("a")}, {200, ok_body("b")}, {200, ok_body("c")}});
  ASSERT_TRUE(send_chat_completion(provider("openai", server.base()), kKey, "m", "u", {}, {}, false).ok());
  ASSERT_TRUE(send_chat_completion(provider("anthropic", server.base()), kKey, "m", "u", {}, {}, false).ok());
  ASSERT_TRUE(send_chat_completion(provider("openai", server.base()), "", "m", "u", {}, {}, false).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Referer"), kProductSite);
    EXPECT_EQ(r.header("User-Agent"), std::string("TivokDerizur/1.0 (+") + kProductSite + ")");
    EXPECT_EQ(r.header("X-Title"), "Tivok Derizur");
  }
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(reqs[0].has_header("x-api-key"));
  EXPECT_EQ(reqs[1].header("x-api-key"), kKey);
  EXPECT_EQ(reqs[1].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(reqs[1].has_header("Authorization"));
  EXPECT_FALSE(reqs[2].has_header("Authorization"));
  EXPECT_FALSE(reqs[2].has_header("x-api-key"));
  EXPECT_EQ(reqs[2].body, R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false})");
}

TEST(ProviderRules, KeysTravelOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    bool key_goes;
  };
  const Case cases[] = {
      {"https://llm.example.com/v1", true},
      {"HTTPS://llm.example.com", true},
      {"http://localhost:11434/v1", true},
      {"http://127.0.0.1/v1", true},
      {"http://127.10.0.3:8080", true},
      {"http://[::1]:1234/v1", true},
      {"http://192.168.1.20:8080/v1", false},
      {"http://llm.example.com/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://localhost@llm.example.com/v1", false},
      {"http://localhost.example.com", false},
      {"http://[::2]/", false},
      {"http://127.0.0.256/", false},
      {"ftp://localhost/", false},
      {" https://llm.example.com", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::api_key_may_travel(c.url), c.key_goes) << c.url;
}

// An IPv4 address of this machine other than the loopback one, or nothing.
std::optional<std::string> network_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(ChatCompletion, AServerOnTheLocalNetworkOverHttpIsUsedWithoutTheKey) {
  const auto address = network_address();
  if (!address) GTEST_SKIP() << "this machine has no network address besides the loopback one";
  ScriptServer server(*address);
  test::LogCapture log;
  server.script({{200, ok_body("first")}, {200, ok_body("second")}, {200, R"({"data":[{"id":"llama3"}]})"}});
  const PostProcessProvider lan = provider("custom", server.base() + "/v1");
  auto first = send_chat_completion(lan, kKey, "m", "u", {}, {}, false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), std::optional<std::string>("first"));
  ASSERT_TRUE(send_chat_completion(lan, kKey, "m", "u", {}, {}, false).ok());
  AppSettings s;
  s.post_process_providers = {lan};
  s.post_process_api_keys.keys["custom"] = kKey;
  auto models = fetch_models(s, "custom");
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(models.value(), std::vector<std::string>{"llama3"});

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has_header("Authorization")) << r.path;
    EXPECT_FALSE(r.has_header("x-api-key")) << r.path;
  }
  const std::string lines = log.all();
  const std::string told = "The API key of provider 'custom' is not sent to http://" + *address + ":" +
                           std::to_string(server.port());
  size_t count = 0;
  for (size_t at = lines.find(told); at != std::string::npos; at = lines.find(told, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << lines;
  EXPECT_EQ(lines.find(kKey), std::string::npos);
}

TEST(ChatCompletion, RefusedKeyBytesSendNothing) {
  ScriptServer server;
  struct Case {
    std::string id, key, error_prefix;
  };
  const Case cases[] = {{"openai", "abc\ndef", "Invalid authorization header value: "},
                        {"anthropic", std::string("abc\x01", 4), "Invalid API key header value: "},
                        {"openai", "abc\x7f", "Invalid authorization header value: "}};
  for (const auto& c : cases) {
    auto r = send_chat_completion(provider(c.id, server.base()), c.key, "m", "u", {}, {}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
  EXPECT_TRUE(server.requests().empty());
  server.script({{200, ok_body("t")}});
  EXPECT_TRUE(send_chat_completion(provider("openai", server.base()), "a\tb", "m", "u", {}, {}, false).ok());
  EXPECT_EQ(server.requests().size(), 1u);  // a tab is allowed
}

TEST(ChatCompletion, ReasoningRetryOnceAndSkipSet) {
  test::LogCapture log;
  ScriptServer server;
  // Trailing slashes are cut from the base, both for the URL and for the skip key.
  const auto p = provider("custom", server.base() + "/retry///");
  server.script({{422, R"({"error":"unknown field reasoning_effort"})"}, {200, ok_body("second")}});
  auto r = send_chat_completion(p, kKey, "model-a", "u", {}, {}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::optional<std::string>("second"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/retry/chat/completions");
  EXPECT_NE(reqs[0].body.find(R"("reasoning_effort":"none")"), std::string::npos);
  EXPECT_EQ(reqs[1].body, R"({"model":"model-a","messages":[{"role":"user","content":"u"}],"stream":false})");
  EXPECT_TRUE(reasoning_skipped(server.base() + "/retry|model-a"));

  // Remembered: no reasoning members, and a 400 goes straight to the error path.
  server.script({{400, "bad"}});
  r = send_chat_completion(p, kKey, "model-a", "u", {}, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "API request failed with status 400 Bad Request: bad");
  EXPECT_EQ(server.requests().back().body.find("reasoning"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(log.all().find(kKey), std::string::npos);
}

TEST(ChatCompletion, StatusErrorsAfterAndWithoutRetry) {
  ScriptServer server;
  const auto p = provider("custom", server.base() + "/fail");
  struct Case {
    std::vector<Reply> script;
    bool disable;
    size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {{{422, "no"}, {500, "boom"}}, true, 2, "API request failed with status 500 Internal Server Error: boom"},
      {{{401, R"({"error":"key"})"}}, true, 1, R"(API request failed with status 401 Unauthorized: {"error":"key"})"},
      {{{400, "plain"}}, false, 1, "API request failed with status 400 Bad Request: plain"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    server.script(c.script);
    auto r = send_chat_completion(p, kKey, "model-f", "u", {}, {}, c.disable);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    seen += c.requests;
    EXPECT_EQ(server.requests().size(), seen);
  }
  EXPECT_FALSE(reasoning_skipped(server.base() + "/fail|model-f"));
}

TEST(ChatCompletion, ResponseParsing) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> content;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"choices":[]})", true, std::nullopt, ""},
      {R"({"choices":[{"message":{"content":null}}]})", true, std::nullopt, ""},
      {R"({"choices":[{"message":{}}]})", true, std::nullopt, ""},
      {R"({"choices":[{"message":{"content":"  keep spaces \n"}},{"message":{"content":"x"}}],"id":1})", true,
       "  keep spaces \n", ""},
      {R"({"id":"x"})", false, std::nullopt, "missing field `choices`"},
      {R"({"choices":[{"index":0}]})", false, std::nullopt, "missing field `message`"},
      {R"({"choices":[],"choices":[]})", false, std::nullopt, "duplicate field `choices`"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false, std::nullopt, "duplicate field `content`"},
      {R"([1])", false, std::nullopt, "struct ChatCompletionResponse"},
      {R"({"choices":[3]})", false, std::nullopt, "struct ChatChoice"},
      {R"({"choices":[{"message":"hi"}]})", false, std::nullopt, "struct ChatMessageResponse"},
      {R"({"choices":[{"message":{"content":5}}]})", false, std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_response(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body << (r.ok() ? "" : r.error());
    if (c.ok) EXPECT_EQ(r.value(), c.content) << c.body;
    else EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(ChatCompletion, NonJsonAnswerIsDecodeErrorWithoutCauseChain) {
  ScriptServer server;
  server.script({{200, "<html>nope</html>", "text/html"}});
  auto r = send_chat_completion(provider("openai", server.base()), kKey, "m", "u", {}, {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to parse API response (kind: decode): ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("caused by"), std::string::npos);
}

TEST(ChatCompletion, RefusedConnectionDescribedAndRedacted) {
  test::LogCapture log;
  int port;
  {
    ScriptServer closed;
    port = closed.port();
  }
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/v1";
  auto r = send_chat_completion(provider("openai", base), kKey, "m", "dictated words", {}, {}, false);
  ASSERT_FALSE(r.ok());
  const std::string want_prefix =
      "HTTP request failed (kind: connect, request, url: http://127.0.0.1:" + std::to_string(port) +
      "/v1/chat/completions): caused by: ";
  EXPECT_EQ(r.error().rfind(want_prefix, 0), 0u) << r.error();
  const std::string logged = log.all();
  EXPECT_NE(logged.find(want_prefix), std::string::npos);
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  EXPECT_EQ(logged.find(kKey), std::string::npos);
  EXPECT_EQ(logged.find("dictated words"), std::string::npos);
}

TEST(SecretRedaction, KeysBearerAndSkTokensBecomeRedacted) {
  const std::vector<std::string> keys = {"gsk_Groq0123456789", "  ", "plainkey42"};
  const std::pair<std::string, std::string> cases[] = {
      {"Incorrect API key provided: Bearer sk-proj-Abc123_def456", "Incorrect API key provided: Bearer [REDACTED]"},
      {R"({"error":"bad key sk-ant-api03-XYZxyz0987"})", R"({"error":"bad key [REDACTED]"})"},
      {"authorization: bearer\tabc.def/ghi+jk==, next", "authorization: bearer\t[REDACTED], next"},
      {"key gsk_Groq0123456789 and plainkey42!", "key [REDACTED] and [REDACTED]!"},
      {"Bearer gsk_Groq0123456789", "Bearer [REDACTED]"},
      // Ordinary words stay.
      {"task-runner risk-free sk-learn Bearer", "task-runner risk-free sk-learn Bearer"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tivok::redact_secrets(text, keys), want) << text;
}

// A provider that echoes the key in its refusal: neither the error nor any log line holds it.
TEST(SecretRedaction, ProviderErrorsThatEchoTheKeyAreLoggedRedacted) {
  test::LogCapture log;
  ScriptServer server;
  const std::string custom_key = "cust0m-Secret-Value";
  const std::string echo = std::string(R"({"error":{"message":"Incorrect API key provided: Bearer )") + kKey +
                           R"(; also )" + custom_key + R"("}})";
  AppSettings s;
  s.post_process_providers = {provider("custom", server.base())};
  s.post_process_provider_id = "custom";
  s.post_process_models["custom"] = "m";
  s.post_process_prompts = {{"p", "P", "Fix: ${output}"}};
  s.post_process_selected_prompt_id = "p";
  s.post_process_api_keys.keys["custom"] = custom_key;
  s.post_process_api_keys.keys["openai"] = kKey;

  // The dictation's post-processing logs the refusal at error level.
  server.script({{401, echo}});
  EXPECT_FALSE(tivok::language_model_result(s, "hello").has_value());
  // A refusal of the retry without reasoning fields (its first body is logged in debug mode), and
  // a body that is no JSON.
  tivok::WEBVIEW_LOGGING = true;
  server.script({{400, echo}, {401, echo}});
  auto retried = send_chat_completion(provider("custom", server.base()), custom_key, "m", "u", {}, {}, true);
  server.script({{200, std::string("not json ") + custom_key}});
  auto undecoded = send_chat_completion(provider("custom", server.base()), custom_key, "m", "u", {}, {}, false);
  tivok::WEBVIEW_LOGGING = false;
  // The model list names every configured key.
  server.script({{403, echo}});
  auto listed = fetch_models(s, "custom");
  ASSERT_FALSE(retried.ok());
  ASSERT_FALSE(listed.ok());
  ASSERT_FALSE(undecoded.ok());
  EXPECT_NE(retried.error().find("Bearer [REDACTED]"), std::string::npos) << retried.error();
  EXPECT_NE(listed.error().find("Bearer [REDACTED]"), std::string::npos) << listed.error();

  const std::string logged = log.all();
  EXPECT_NE(logged.find("LLM post-processing failed for provider 'custom'"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Incorrect API key provided: Bearer [REDACTED]"), std::string::npos) << logged;
  for (const std::string& text : {logged, retried.error(), listed.error(), undecoded.error()}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find(custom_key), std::string::npos) << text;
  }
}

TEST(ChatCompletion, UrlRedaction) {
  EXPECT_EQ(redacted_url("https://u:p@example.test:8443/a/b?key=1#frag"), "https://example.test:8443/a/b");
  EXPECT_EQ(redacted_url("http://example.test/x"), "http://example.test/x");
  EXPECT_EQ(redacted_url("not a url"), "<invalid URL>");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace tivok::llm_client
