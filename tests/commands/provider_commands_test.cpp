// Provider, prompt and accelerator commands over a real store and an in-process keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/accelerators.h"
#include "commands/providers.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"

namespace {

using namespace tivok;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads in binary mode, so the bytes are compared as they stand on disk. A file that can't be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs commands by name through the app, then checks what they left in three places: the settings
// loaded through the backend, the file on disk and the in-memory keyring. The fixture keeps its
// own pointers to the store, backend and keyring, so a test can look behind the command that it
// called.
class ProviderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-provider-cmd-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = fw::KvStore::open(dir / "settings_store.json").value();
    backend = std::make_shared<SettingsBackend>(store, keyring);
    // The backend is handed to the app before any command is called, and the test's shared pointer
    // refers to the same object. What a command changes is therefore visible through `backend`
    // here.
    app.manage(backend);
    register_provider_commands(app);
    register_accelerator_commands(app);
    // Saving the loaded settings once puts a full set of defaults in the store, so a test that
    // compares the file before and after starts from a written state.
    ASSERT_TRUE(backend->save(backend->load()).ok());
  }
  void TearDown() override {
    // The store writes a debounced change on its own thread: written now, not during the removal.
    if (auto s = fw::KvStore::open(dir / "settings_store.json"); s.ok()) EXPECT_TRUE(s.value()->flush().ok());
    fs::remove_all(dir);
  }

  fw::Answer call(const std::string& name, json args = json::object()) {
    return app.commands().call(app, name, std::move(args), "main");
  }
  // Changes are written with a delay, so the store is flushed before the file is read. Without
  // that, a check that something is not in the file could pass just because the write was still
  // pending.
  std::string file() {
    EXPECT_TRUE(store->flush().ok());
    return read_file(dir / "settings_store.json");
  }

  fs::path dir;
  // Made by the member initializer, so it exists before SetUp passes it to the backend.
  std::shared_ptr<platform::MemoryCredentialStore> keyring = platform::make_memory_credential_store();
  std::shared_ptr<fw::KvStore> store;
  std::shared_ptr<SettingsBackend> backend;
  fw::App app;
};

TEST_F(ProviderCommands, UnknownProvidersAndLockedBaseUrlsAreRefusedWithoutSaving) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Ids are matched by exact case: "Custom" is unknown although "custom" exists. In the last two
  // cases the default prompt is the sole one, and even an unknown id gets the last-prompt error,
  // so the number of prompts is checked before the id is looked up.
  const std::vector<Case> cases = {
      {"change_post_process_base_url_setting", {{"providerId", "nope"}, {"baseUrl", "https://x"}},
       "Provider 'nope' not found"},
      {"change_post_process_api_key_setting", {{"providerId", "nope"}, {"apiKey", "sk-1"}}, "Provider 'nope' not found"},
      {"change_post_process_model_setting", {{"providerId", "Custom"}, {"model", "m"}}, "Provider 'Custom' not found"},
      {"set_post_process_provider", {{"providerId", "nope"}}, "Provider 'nope' not found"},
      // Named by its label, not its id.
      {"change_post_process_base_url_setting", {{"providerId", "openai"}, {"baseUrl", "https://x"}},
       "Provider 'OpenAI' does not allow editing the base URL"},
      {"update_post_process_prompt", {{"id", "nope"}, {"name", "n"}, {"prompt", "p"}},
       "Prompt with id 'nope' not found"},
      {"set_post_process_selected_prompt", {{"id", "nope"}}, "Prompt with id 'nope' not found"},
      {"delete_post_process_prompt", {{"id", "default_improve_transcriptions"}}, "Cannot delete the last prompt"},
      {"delete_post_process_prompt", {{"id", "nope"}}, "Cannot delete the last prompt"},
  };
  // Taken after a flush and compared with a second flushed reading below, so one refused command
  // that changed the stored settings is enough to fail the test.
  const std::string before = file();
  for (const Case& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    // For a refused command the answer's value is the error text itself, as a JSON string.
    EXPECT_EQ(a.value(), c.error) << c.command;
  }
  EXPECT_EQ(file(), before);
  // Comparing the file can't reveal a stray key, because keys are kept out of it. The keyring and
  // the loaded settings are therefore asked separately.
  EXPECT_FALSE(keyring->get("nope").value().has_value());
  EXPECT_EQ(backend->load().post_process_api_keys.keys.count("nope"), 0u);
}

TEST_F(ProviderCommands, CustomBaseUrlIsStoredAsSent) {
  // A server on the local network over plain http is stored like any other address; whether the
  // key goes with a request is decided when it is sent.
  for (const char* url : {"", "https://llm.example.com/v1 ", "http://localhost:11434/v1", "http://192.168.1.20:8080/v1",
                          "http://llm.lan/v1", "ftp://localhost/"}) {
    auto a = call("change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", url}});
    EXPECT_TRUE(a.ok) << "'" << url << "': " << a.text;
    std::string stored;
    for (const auto& p : backend->load().post_process_providers)
      if (p.id == "custom") stored = p.base_url;
    // The comparison is exact: the address with a space at its end must come back with that space,
    // so nothing is trimmed or normalised, and the empty address is accepted too.
    EXPECT_EQ(stored, url);
  }
}

TEST_F(ProviderCommands, KeysModelsAndSelectionAreStoredKeysOnlyInTheCredentialStore) {
  ASSERT_TRUE(call("change_post_process_api_key_setting", {{"providerId", "custom"}, {"apiKey", "sk-secret-93"}}).ok);
  ASSERT_TRUE(call("change_post_process_model_setting", {{"providerId", "custom"}, {"model", "llama3:8b"}}).ok);
  ASSERT_TRUE(call("set_post_process_provider", {{"providerId", "custom"}}).ok);
  // Loading brings the key back together with the other settings, though it is held in the keyring
  // and not in the file.
  AppSettings s = backend->load();
  EXPECT_EQ(s.post_process_api_keys.keys.at("custom"), "sk-secret-93");
  EXPECT_EQ(s.post_process_models.at("custom"), "llama3:8b");
  EXPECT_EQ(s.post_process_provider_id, "custom");
  EXPECT_EQ(keyring->get("custom").value(), "sk-secret-93");
  EXPECT_EQ(file().find("sk-secret-93"), std::string::npos);
  // An empty key is stored as empty.
  ASSERT_TRUE(call("change_post_process_api_key_setting", {{"providerId", "custom"}, {"apiKey", ""}}).ok);
  // `at` throws when the entry is missing, so this also proves that an empty key stays as an entry
  // and does not remove the provider from the map.
  EXPECT_EQ(backend->load().post_process_api_keys.keys.at("custom"), "");
}

TEST_F(ProviderCommands, PromptsAreAddedUpdatedSelectedAndDeleted) {
  auto first = call("add_post_process_prompt", {{"name", "Short"}, {"prompt", "Make it short"}});
  auto second = call("add_post_process_prompt", {{"name", ""}, {"prompt", ""}});
  ASSERT_TRUE(first.ok && second.ok) << first.text << second.text;
  const json a = first.value(), b = second.value();
  EXPECT_EQ(a["name"], "Short");
  EXPECT_EQ(a["prompt"], "Make it short");
  // Three members mean id, name and prompt, and nothing else is sent.
  EXPECT_EQ(a.size(), 3u);
  EXPECT_TRUE(a["id"].get<std::string>().starts_with("prompt_")) << a;
  EXPECT_NE(a["id"], b["id"]) << "two prompts added at once still get ids of their own";
  const std::string id_a = a["id"], id_b = b["id"];

  // Loads the settings afresh at each call, so the list shows what was saved and in which order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : backend->load().post_process_prompts) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"default_improve_transcriptions", id_a, id_b}));
  EXPECT_FALSE(backend->load().post_process_selected_prompt_id.has_value()) << "adding selects nothing";

  ASSERT_TRUE(call("update_post_process_prompt", {{"id", id_b}, {"name", "Formal"}, {"prompt", "Be formal"}}).ok);
  // The default prompt is at 0, the first added at 1 and the second at 2. An update changes the
  // entry in place: position and id stay as they were.
  EXPECT_EQ(backend->load().post_process_prompts[2].name, "Formal");
  EXPECT_EQ(backend->load().post_process_prompts[2].prompt, "Be formal");
  EXPECT_EQ(ids()[2], id_b);

  ASSERT_TRUE(call("set_post_process_selected_prompt", {{"id", id_a}}).ok);
  ASSERT_TRUE(call("delete_post_process_prompt", {{"id", id_b}}).ok);
  EXPECT_EQ(backend->load().post_process_selected_prompt_id, id_a) << "deleting another prompt keeps the selection";
  // Two prompts are left at this point, the default and the first added, so the last-prompt rule
  // does not apply and the unknown id is what gets reported.
  auto missing = call("delete_post_process_prompt", {{"id", id_b}});
  EXPECT_EQ(missing.value(), "Prompt with id '" + id_b + "' not found");
  // This one is the selected prompt, so deleting it must also move the selection, or the settings
  // would point to an id that no longer exists.
  ASSERT_TRUE(call("delete_post_process_prompt", {{"id", id_a}}).ok);
  EXPECT_EQ(backend->load().post_process_selected_prompt_id, "default_improve_transcriptions")
      << "the selection moves to the first prompt left";
  EXPECT_EQ(ids(), (std::vector<std::string>{"default_improve_transcriptions"}));
}

TEST_F(ProviderCommands, AcceleratorChangesAreSavedBeforeTheModelIsMarkedForReload) {
  ModelManagerOptions o;
  // Both model folders are placed under the test's directory, so TearDown removes whatever is
  // created in them.
  o.app_data_dir = [this]() -> fw::Result<fs::path> { return dir / "data"; };
  o.hf_cache_dir = dir / "hub";
  auto models = ModelManager::create(std::move(o));
  ASSERT_TRUE(models.ok()) << models.error();
  auto tm = TranscriptionManager::create(app, models.value());
  // The manager is handed to the app before the commands run, and the local pointer stays to read
  // the reload flag of the same object.
  app.manage(tm);
  struct Case {
    const char* command;
    json args;
    // A predicate for each case, because the settings differ in type: an optional text for the
    // device, an enumeration for each accelerator.
    std::function<bool(const AppSettings&)> stored;
  };
  const std::vector<Case> cases = {
      // The store keeps `gpu` only with a device chosen, so the device comes first.
      {"change_vocrin_gpu_device", {{"device", "vulkan:0"}},
       [](const AppSettings& s) { return s.vocrin_gpu_device == "vulkan:0"; }},
      {"change_vocrin_accelerator_setting", {{"accelerator", "gpu"}},
       [](const AppSettings& s) { return s.vocrin_accelerator == VocrinAcceleratorSetting::Gpu; }},
      {"change_ort_accelerator_setting", {{"accelerator", "rocm"}},
       [](const AppSettings& s) { return s.ort_accelerator == OrtAcceleratorSetting::Rocm; }},
      {"change_vocrin_gpu_device", {{"device", nullptr}},
       [](const AppSettings& s) { return !s.vocrin_gpu_device.has_value(); }},
  };
  for (const Case& c : cases) {
    // The flag is cleared before each command. Otherwise the mark left by the first would satisfy
    // the check for all the later ones.
    tm->reload_requested.store(false);
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.ok) << c.command << ": " << a.text;
    EXPECT_EQ(a.value(), nullptr);
    EXPECT_TRUE(c.stored(backend->load())) << c.command << " " << c.args.dump();
    EXPECT_TRUE(tm->reload_requested.load()) << c.command;
  }
  EXPECT_FALSE(tm->get_current_model().has_value()) << "no load is started";

  auto offered = call("get_available_accelerators");
  ASSERT_TRUE(offered.ok) << offered.text;
  EXPECT_EQ(offered.value()["vocrin"], json::array({"auto", "cpu", "gpu"}));
  // "rocm" was stored without complaint above although it is not offered here, so the setting is
  // not limited to this list.
  EXPECT_EQ(offered.value()["ort"], json::array({"cpu"}));
  // The devices depend on the machine that runs the test, so just the form of the answer is
  // checked.
  EXPECT_TRUE(offered.value()["gpu_devices"].is_array());
}

TEST_F(ProviderCommands, TheStoredDetectorIsAnsweredWithoutTheRecorder) {
  // No recording manager is managed here: asking for the stored detector must not reach it.
  const std::string stored(to_string(backend->load().vad_backend));
  auto a = call("change_vad_backend_setting", {{"backend", stored}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value(), nullptr);
}

}  // namespace
