/*
 * Follows a model list from the provider's JSON to the answer of the fetch_post_process_models
 * command. The first test feeds bodies straight to the parser; the fixture builds an app with a
 * temporary settings file and an in-memory key store and goes through the commands; the last test
 * calls fetch_models with settings made by hand. A scripted HTTP server takes the provider's place
 * and records the requests, so headers and paths can be checked too.
 */
#include "llm_client/model_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "commands/post_process_models.h"
#include "commands/providers.h"
#include "log_capture.h"
#include "script_server.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace tivok::llm_client {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
// Distinctive enough that finding it in the settings file or in the log can only mean that the key
// got there.
constexpr const char* kKey = "sk-DISTINCTIVE-list-key-5521";

TEST(ModelList, ResponseShapes) {
  // In "data" a string id wins and name is the fallback, so {"id":3,"name":"c"} gives "c"; entries
  // with neither are dropped. A bare array keeps its strings, duplicates included. Other shapes
  // give an empty list and no error.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"data":[{"id":"a"},{"name":"b"},{"id":3,"name":"c"},{"x":1},"bare"]})", {"a", "b", "c"}},
      {R"(["x",5,"y","x"])", {"x", "y", "x"}},
      {R"({"models":["m"]})", {}},
      {R"({"data":{"id":"a"}})", {}},
      {R"("text")", {}},
      {R"(12)", {}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(model_names(json::parse(body)), want) << body;
}

class ModelListCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    store = fw::KvStore::open(dir.path / "settings_store.json").value();
    backend = std::make_shared<SettingsBackend>(store, keyring);
    app.manage(backend);
    register_provider_commands(app);
    register_post_process_model_commands(app);
    ASSERT_TRUE(backend->save(backend->load()).ok());
  }
  fw::Answer call(const std::string& name, json args) { return app.commands().call(app, name, std::move(args), "main"); }
  std::string settings_file() {
    // The store may still hold changes in memory. Without the flush, the search for the key could
    // pass on an outdated file.
    EXPECT_TRUE(store->flush().ok());
    std::ifstream in(dir.path / "settings_store.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir;
  std::shared_ptr<platform::MemoryCredentialStore> keyring = platform::make_memory_credential_store();
  std::shared_ptr<fw::KvStore> store;
  std::shared_ptr<SettingsBackend> backend;
  fw::App app;
};

TEST_F(ModelListCommand, CustomProviderListsWithAndWithoutKey) {
  test::LogCapture log;
  test::ScriptServer server;
  ASSERT_TRUE(call("change_post_process_base_url_setting",
                   {{"providerId", "custom"}, {"baseUrl", server.base() + "/v1//"}}).ok);
  // The replies are used up in order, one per request: the first for the call without a key, the
  // second with a key, the third for the error.
  server.script({{200, R"({"object":"list","data":[{"id":"llama3"},{"id":"qwen"}]})"},
                 {200, R"(["only"])"},
                 {404, "no such route"}});
  auto a = call("fetch_post_process_models", {{"providerId", "custom"}});
  ASSERT_TRUE(a.ok) << a.value();
  EXPECT_EQ(a.value(), json::array({"llama3", "qwen"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The base URL was saved as "/v1//"; its trailing slashes are dropped before "/models" is added.
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_EQ(reqs[0].header("X-Title"), "Tivok Derizur");

  ASSERT_TRUE(call("change_post_process_api_key_setting", {{"providerId", "custom"}, {"apiKey", kKey}}).ok);
  a = call("fetch_post_process_models", {{"providerId", "custom"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value(), json::array({"only"}));
  EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + kKey);

  a = call("fetch_post_process_models", {{"providerId", "custom"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "Model list request failed (404 Not Found): no such route");

  // The key was stored through a command and used for requests, yet it must appear neither in the
  // settings file nor in the log.
  EXPECT_EQ(settings_file().find(kKey), std::string::npos);
  EXPECT_EQ(log.all().find(kKey), std::string::npos);
}

TEST_F(ModelListCommand, ErrorsAndTheOnDeviceShortCut) {
  struct Case {
    std::string provider;
    std::string error;  // empty: success
  };
  // These answers need no server: one provider has a fixed list, one is unknown, and OpenAI is
  // refused for want of a key before a request is made.
  const Case cases[] = {
      {"apple_intelligence", ""},
      {"nope", "Provider 'nope' not found"},
      {"openai", "API key is required for OpenAI. Please add an API key to list available models."},
  };
  for (const auto& c : cases) {
    auto a = call("fetch_post_process_models", {{"providerId", c.provider}});
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok);
      EXPECT_EQ(a.value(), json::array({"Apple Intelligence"}));
    } else {
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.value(), c.error);
    }
  }
  // A key of nothing but blanks counts as no key.
  ASSERT_TRUE(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", "   "}}).ok);
  EXPECT_EQ(call("fetch_post_process_models", {{"providerId", "openai"}}).value(),
            "API key is required for OpenAI. Please add an API key to list available models.");
}

TEST(ModelList, KeyWithSpacesIsSentAsIsAndBadBodiesAreDescribed) {
  test::ScriptServer server;
  AppSettings s;
  PostProcessProvider p;
  p.id = "openrouter";
  p.label = "OpenRouter";
  p.base_url = server.base();
  s.post_process_providers = {p};
  s.post_process_api_keys.keys["openrouter"] = " spaced ";
  server.script({{200, "not json"}});
  auto r = fetch_models(s, "openrouter");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to parse model list response (kind: decode): ", 0), 0u) << r.error();
  // Two blanks follow "Bearer": one belongs to the scheme and one to the key, which is not
  // trimmed. Only the beginning is compared, since HTTP does not count trailing blanks as part of
  // a header value.
  EXPECT_EQ(server.requests().back().header("Authorization").rfind("Bearer  spaced", 0), 0u);
}

}  // namespace
}  // namespace tivok::llm_client
