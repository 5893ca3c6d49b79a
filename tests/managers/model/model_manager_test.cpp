/*
 * Checks the model manager's registry, disk discovery and start-up migrations against a temporary
 * directory tree. The fixture maps the app data folder, the bundled resources and the hub cache to
 * subfolders of one temp directory, so a test plants files, calls make() and reads records back by
 * id. Settings, events and log messages are caught in fixture members that outlive the manager, so
 * a second make() in one test acts as a restart on the same disk and settings.
 */
#include "managers/model/model_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/catalog_entries.h"
#include "base/log.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& p, size_t size = 1) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

class ModelManagerTest : public ::testing::Test {
 protected:
  // The output is added before a test can create a manager, so start-up messages are caught too.
  // The destructor removes it before `mu` and `logs`, which the callback uses through `this`, are
  // destroyed.
  ModelManagerTest() {
    log_id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(mu);
      logs.emplace_back(r.message);
    });
  }
  ~ModelManagerTest() override { fw::log::remove_output(log_id); }

  fs::path models() const { return dir.path / "data" / "models"; }
  fs::path hub() const { return dir.path / "hub"; }

  ModelManagerOptions options() {
    ModelManagerOptions o;
    o.app_data_dir = [this]() -> fw::Result<fs::path> { return dir.path / "data"; };
    o.resolve_resource = [this](const std::string& rel) -> fw::Result<fs::path> {
      fs::path p = dir.path / "app" / rel;
      if (!fs::exists(p)) return fw::err("resource not found: {}", rel);
      return p;
    };
    o.hf_cache_dir = hub();
    // Loading hands out a copy and saving writes back into the fixture, so what one manager
    // selects is what the next make() starts from.
    o.load_settings = [this] { return settings; };
    o.save_settings = [this](const ModelSelection& s) {
      settings = s;
      ++saves;
    };
    o.emit = [this](const std::string& name, const nlohmann::json& payload) { events.emplace_back(name, payload); };
    return o;
  }
  std::shared_ptr<ModelManager> make() {
    // A failure is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function
    // that returns a value, and comes back as null; callers therefore assert on the pointer first.
    auto r = ModelManager::create(options());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : nullptr;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }
  // A repository folder of the hub cache with one ref and the given snapshot files.
  fs::path hub_repo(const std::string& repo, const std::string& ref, const std::string& ref_text) {
    // Splits at the first slash, so "someone/asr" becomes "models--someone--asr". The returned
    // snapshot folder is not created here: touch() makes it as a parent, but a test that writes a
    // GgufBytes into it has to create it first.
    fs::path r = hub() / ("models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1));
    fs::create_directories(r / "refs");
    std::ofstream(r / "refs" / ref) << ref_text;
    return r / "snapshots" / "abc123";
  }

  test::TempDir dir;
  ModelSelection settings;
  int saves = 0;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::mutex mu;
  std::vector<std::string> logs;
  int log_id = 0;
};

TEST_F(ModelManagerTest, FirstStartCreatesTheFolderAndSeedsLegacyAndCatalogModels) {
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_TRUE(fs::is_directory(models()));
  auto all = m->get_available_models();
  EXPECT_EQ(all.size(), 16u + catalog_entries().size());
  // The count in this text is a literal and has to change with the number of seeded models; the
  // size check above follows catalog_entries() by itself.
  EXPECT_TRUE(logged("Seeded 55 catalog model(s) into the registry"));

  EXPECT_EQ(all.front().id, "kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf");
  EXPECT_EQ(all[9].name, "Fun-ASR Nano Multilingual");
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(recommended_rank_of(all[i].id), i + 1);
  // After the ranked ones: recommended first, then accuracy descending.
  EXPECT_TRUE(all[10].is_recommended);
  // Accuracy is compared within a group. It may rise again where the list passes from recommended
  // to other models, so a pair with differing flags is skipped.
  for (size_t i = 11; i + 1 < all.size(); ++i) {
    if (all[i].is_recommended == all[i + 1].is_recommended) {
      EXPECT_GE(all[i].accuracy_score, all[i + 1].accuracy_score);
    }
  }

  auto v3 = m->get_model_info("parakeet-tdt-0.6b-v3");
  auto canary = m->get_model_info("canary-1b-v2");
  ASSERT_TRUE(v3 && canary);
  EXPECT_TRUE(v3->is_recommended);
  EXPECT_FALSE(v3->supports_language_selection);
  EXPECT_TRUE(canary->supports_language_selection);
  EXPECT_EQ(v3->supported_languages, canary->supported_languages);
  EXPECT_EQ(m->get_model_info("moonshine-tiny-streaming-en")->engine_type, EngineType::MoonshineStreaming);
  EXPECT_FALSE(m->get_model_info("moonshine-tiny-streaming-en")->supports_streaming);
  EXPECT_EQ(m->get_model_info("moonshine-tiny-streaming-en")->supported_languages.size(), 1u);
  EXPECT_FALSE(m->get_model_info("moonshine-tiny-streaming-en")->supports_language_selection);
}

TEST_F(ModelManagerTest, ListOrderBreaksTiesByScoresThenName) {
  auto m = make();
  ASSERT_TRUE(m);
  std::unique_lock lock(m->available_models_mu);
  m->available_models.clear();
  auto add = [&](std::string id, float acc, float speed, std::string name) {
    ModelInfo i;
    i.id = id;
    i.accuracy_score = acc;
    i.speed_score = speed;
    i.name = std::move(name);
    m->available_models[id] = i;
  };
  add("a", 0.8f, 0.5f, "A");
  add("b", 0.9f, 0.1f, "B");
  add("c", 0.8f, 0.9f, "C");
  add("d", 0.8f, 0.5f, "Ab");
  add("e", 0.8f, 0.5f, "A b");
  add("f", -0.0f, 0.0f, "F");
  add("g", 0.0f, 0.0f, "G");
  lock.unlock();
  auto list = m->get_available_models();
  std::vector<std::string> ids;
  for (auto& i : list) ids.push_back(i.id);
  // b leads by accuracy, c by speed among the 0.8 entries. a, e and d tie on both scores and go by
  // name, where "A b" sorts before "Ab" because a space is less than a letter. g precedes f
  // although F comes before G: -0.0 ranks below 0.0 here, while a plain == would call them equal
  // and leave it to the name.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "e", "d", "g", "f"}));
}

TEST_F(ModelManagerTest, CapabilityUpdatesAndVanishedFiles) {
  touch(models() / "mine.bin");
  auto m = make();
  ASSERT_TRUE(m);
  m->update_capabilities("small", true, false, false, {});
  auto small = *m->get_model_info("small");
  EXPECT_TRUE(small.supports_streaming);
  // An empty language list does not empty the record: it holds 100 languages afterwards.
  EXPECT_EQ(small.supported_languages.size(), 100u);
  m->update_capabilities("small", false, false, true, {"zh-Hans", "zh-Hant"});
  // `small` is a copy, so the record has to be read again to see the update. The two script
  // variants of Chinese fold into one "zh", which leaves nothing to select.
  small = *m->get_model_info("small");
  EXPECT_EQ(small.supported_languages, std::vector<std::string>{"zh"});
  EXPECT_FALSE(small.supports_language_selection);
  // Both calls ignore an unknown id. The empty event list also shows that neither the start nor
  // the capability updates above announced anything.
  m->update_capabilities("nope", true, true, true, {"en"});
  m->mark_model_unavailable("nope");
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(m->get_model_info("mine"));
  m->mark_model_unavailable("mine");
  EXPECT_FALSE(m->get_model_info("mine"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "models-updated");
  EXPECT_TRUE(events[0].second.is_null());

  const std::string def = "kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf";
  // A catalog model keeps its record and is merely reported as not downloaded, whereas the custom
  // model above lost its record together with its file.
  m->mark_model_unavailable(def);
  ASSERT_TRUE(m->get_model_info(def));
  EXPECT_FALSE(m->get_model_info(def)->is_downloaded);
}

TEST_F(ModelManagerTest, ModelsFolderDiscovery) {
  touch(models() / "my-custom_model.bin", 3 << 20);
  // None of these becomes a custom model: a hidden file, one without an extension, an upper-case
  // extension, a foreign extension, and a stem equal to the id of a built-in model, whose own
  // record stays.
  for (auto n : {".hidden.gguf", "abc", "x.GGUF", "notes.txt", "small.bin"}) touch(models() / n);
  touch(models() / "parakeet-tdt-0.6b-v3-Q8_0.gguf");  // the default file: already known
  touch(models() / "parakeet-tdt-0.6b-v3-Q5_K_M.gguf");
  // The number given to GgufBytes equals the number of key-value pairs that follow, here and in
  // the other tests.
  test::GgufBytes g(2);
  g.kv_string("general.name", "  Spaced  ").kv_strings("general.languages", {"en", "de"});
  g.write(models() / "spaced.gguf");
  test::GgufBytes blank(1);
  // A name of blanks counts as no name, so the listing falls back to the file's stem, "model",
  // shown as "Model".
  blank.kv_string("general.name", "   ");
  blank.write(models() / "model.gguf");

  auto m = make();
  ASSERT_TRUE(m);
  auto custom = m->get_model_info("my-custom_model");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->name, "My Custom Model");
  EXPECT_EQ(custom->description, "Not officially supported");
  EXPECT_TRUE(custom->is_custom && custom->is_downloaded);
  EXPECT_EQ(custom->size_mb, 3u);
  EXPECT_TRUE(custom->supported_languages.empty());
  EXPECT_EQ(to_json(custom->source), "Local");
  EXPECT_EQ(m->get_model_info("spaced")->name, "Spaced");
  EXPECT_TRUE(m->get_model_info("spaced")->supports_language_selection);
  EXPECT_EQ(m->get_model_info("model")->name, "Model");
  for (auto id : {".hidden", "abc", "x", "notes", "parakeet-tdt-0.6b-v3-Q8_0"}) EXPECT_FALSE(m->get_model_info(id)) << id;
  EXPECT_FALSE(m->get_model_info("small")->is_custom);
  auto q5 = m->get_model_info("kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q5_K_M.gguf");
  ASSERT_TRUE(q5);
  EXPECT_EQ(q5->name, "Parakeet TDT 0.6B v3 (Q5_K_M)");
  EXPECT_TRUE(q5->is_downloaded);
  EXPECT_TRUE(m->get_model_info("kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf")->is_downloaded);

  // Files that vanish take their discovered records with them, unless a download runs for them.
  fs::remove(models() / "my-custom_model.bin");
  fs::remove(models() / "spaced.gguf");
  fs::remove(models() / "parakeet-tdt-0.6b-v3-Q5_K_M.gguf");
  {
    // A token under the model's id marks its download as running. The scope drops the lock before
    // refresh_download_state(), which has to consult these tokens itself.
    std::lock_guard lock(m->active_downloads->mu);
    m->active_downloads->tokens["spaced"] = CancellationToken();
  }
  m->refresh_download_state();
  EXPECT_FALSE(m->get_model_info("my-custom_model"));
  EXPECT_TRUE(m->get_model_info("spaced"));
  EXPECT_FALSE(m->get_model_info("kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q5_K_M.gguf"));
}

// Names from outside (a file name, a model's own name) go into the log quoted, so that a file
// cannot write a line of its own or send a terminal escape sequences.
TEST_F(ModelManagerTest, OutsideNamesCannotForgeLogLines) {
  const std::string forged = "x\n[2026-01-01][00:00:00][kelvo_app_lib][ERROR] FAKE \x1b[2J";
  touch(models() / "evil\nname.gguf");
  test::GgufBytes g(1);
  g.kv_string("general.name", forged);
  g.write(models() / "named.gguf");
  const fs::path snapshot = hub_repo("someone/evil\rrepo", "main", "abc123");
  fs::create_directories(snapshot);
  test::GgufBytes hub_model(2);
  // A hub file needs a speech architecture to be listed; without it this one would be passed over
  // and its name would not reach the log.
  hub_model.kv_string("general.architecture", "whisper").kv_string("general.name", forged);
  hub_model.write(snapshot / "m.gguf");
  ASSERT_TRUE(make());
  std::vector<std::string> discovered;
  {
    std::lock_guard lock(mu);
    for (const auto& line : logs) {
      EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
      if (line.rfind("Discovered", 0) == 0) discovered.push_back(line);
    }
  }
  const std::string quoted_forged = R"("x\n[2026-01-01][00:00:00][kelvo_app_lib][ERROR] FAKE \x1b[2J")";
  // The line feed is escaped in the id but acts as a word break in the display name, giving "Evil
  // Name". One byte rounds down to 0 MB.
  EXPECT_NE(std::find(discovered.begin(), discovered.end(),
                      R"(Discovered custom vocrin model: "evil\nname" ("Evil Name", 0 MB, streaming=false))"),
            discovered.end())
      << testing::PrintToString(discovered);
  EXPECT_NE(std::find(discovered.begin(), discovered.end(),
                      "Discovered custom vocrin model: \"named\" (" + quoted_forged + ", 0 MB, streaming=false)"),
            discovered.end())
      << testing::PrintToString(discovered);
}

TEST_F(ModelManagerTest, HubCacheDiscoveryAndLookup) {
  // A ref ending in a line feed is read trimmed; another ref name is used without "main".
  auto snap = hub_repo("kelvo-models/whisper-tiny-gguf", "main", "abc123\n");
  // One byte is enough here because the repository belongs to the catalog. In the unknown
  // repository below, a file needs a header that names a speech architecture.
  touch(snap / "whisper-tiny-Q4_K_M.gguf");
  touch(snap / "whisper-tiny-Q8_0.gguf");  // default file: marks the seeded record downloaded
  auto other = hub_repo("someone/asr", "dev", "abc123");
  test::GgufBytes speech(1);
  speech.kv_string("general.architecture", "parakeet");
  fs::create_directories(other);
  speech.write(other / "tiny.gguf.gguf");
  test::GgufBytes llm(1);
  llm.kv_string("general.architecture", "llama");
  // A readable GGUF file is left out when its architecture is not a speech model's, and so is the
  // next one, which names none.
  llm.write(other / "chat.gguf");
  test::GgufBytes(0).write(other / "none.gguf");

  auto m = make();
  ASSERT_TRUE(m);
  auto q4 = m->get_model_info("kelvo-models/whisper-tiny-gguf/whisper-tiny-Q4_K_M.gguf");
  ASSERT_TRUE(q4);
  EXPECT_TRUE(q4->is_downloaded);
  EXPECT_TRUE(m->get_model_info("kelvo-models/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf")->is_downloaded);
  auto found = m->get_model_info("someone/asr/tiny.gguf.gguf");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "tiny");
  EXPECT_EQ(found->description, "From Hugging Face cache: someone/asr");
  // The revision comes from the ref that was found, so the source refers to "dev" and not to
  // "main".
  EXPECT_EQ(std::get<HuggingFaceSource>(found->source).revision, "dev");
  EXPECT_FALSE(found->is_custom);
  EXPECT_FALSE(m->get_model_info("someone/asr/chat.gguf"));
  EXPECT_FALSE(m->get_model_info("someone/asr/none.gguf"));

  EXPECT_TRUE(find_in_hf_cache(hub(), "kelvo-models/whisper-tiny-gguf", "whisper-tiny-Q8_0.gguf", "main"));
  EXPECT_FALSE(find_in_hf_cache(hub(), "kelvo-models/whisper-tiny-gguf", "absent.gguf", "main"));
  EXPECT_FALSE(find_in_hf_cache(hub(), "someone/asr", "tiny.gguf.gguf", "main"));  // no refs/main
  EXPECT_TRUE(find_in_hf_cache_or_main(hub(), "kelvo-models/whisper-tiny-gguf", "whisper-tiny-Q8_0.gguf", "deadbeef"));
}

TEST_F(ModelManagerTest, RefreshRemovesInterruptedExtractionsUnlessRunning) {
  fs::create_directories(models() / "moonshine-base.extracting" / "x");
  fs::create_directories(models() / "sense-voice-int8.extracting");
  // An existing folder with the final name counts as downloaded, even an empty one.
  fs::create_directories(models() / "cohere-int8");
  touch(models() / "ggml-small.bin.partial", 1234);
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_FALSE(fs::exists(models() / "moonshine-base.extracting"));
  EXPECT_TRUE(m->get_model_info("cohere-int8")->is_downloaded);
  EXPECT_EQ(m->get_model_info("small")->partial_size, 1234u);
  EXPECT_TRUE(logged("Cleaning up interrupted extraction for model: moonshine-base"));

  fs::create_directories(models() / "moonshine-base.extracting");
  {
    std::lock_guard lock(m->extracting_models->mu);
    // The same folder survives this time, since an id in this set means that an extraction is at
    // work in it.
    m->extracting_models->ids.insert("moonshine-base");
  }
  m->refresh_download_state();
  EXPECT_TRUE(fs::exists(models() / "moonshine-base.extracting"));
}

TEST_F(ModelManagerTest, AutomaticSelection) {
  // The selected id exists nowhere and onboarding is not done: the start clears the selection and
  // saves once, but does not pick the downloaded small model instead.
  settings = {"gone", false};
  touch(models() / "ggml-small.bin");
  ASSERT_TRUE(make());
  EXPECT_EQ(settings.selected_model, "");  // cleared even before onboarding
  EXPECT_EQ(saves, 1);

  settings.onboarding_completed = true;
  touch(models() / "ggml-large-v3-q5_0.bin");
  ASSERT_TRUE(make());
  EXPECT_EQ(settings.selected_model, "large");  // the more accurate of the two on disk

  saves = 0;
  settings.selected_model = "small";
  ASSERT_TRUE(make());
  EXPECT_EQ(settings.selected_model, "small");
  EXPECT_EQ(saves, 0);
}

TEST_F(ModelManagerTest, WithoutTheVocabularyTheGigaAmFileStaysAndTheStartGoesOn) {
  // gigaam_vocab.txt is left out, so resolving it fails, and the migration has to stop before it
  // touches the model or its partial file.
  touch(dir.path / "app" / "resources/models/ggml-small.bin", 10);
  touch(models() / "giga-am-v3.int8.onnx", 5);
  touch(models() / "giga-am-v3.int8.onnx.partial");
  std::vector<std::string> warnings;
  const int sink = fw::log::add_output([&](const fw::log::Record& r, const std::string&) {
    if (r.level == fw::log::Level::Warn) warnings.emplace_back(r.message);
  });
  auto m = make();
  // Removed before the assertions: a failing ASSERT leaves the function, and the output would go
  // on referring to the destroyed `warnings`.
  fw::log::remove_output(sink);
  ASSERT_TRUE(m);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Not migrating GigaAM from single-file to directory format: Failed to resolve GigaAM "
                              "vocab path: ",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(fs::file_size(models() / "giga-am-v3.int8.onnx"), 5u);
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8"));
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin"), 10u) << "the other migration still runs";
}

TEST_F(ModelManagerTest, MigrationsMoveOldFilesIntoPlace) {
  // The sizes differ, 10, 3 and 5 bytes, so the checks below can tell which file ended up where.
  touch(dir.path / "app" / "resources/models/ggml-small.bin", 10);
  touch(dir.path / "app" / "resources/models/gigaam_vocab.txt", 3);
  touch(models() / "giga-am-v3.int8.onnx", 5);
  touch(models() / "giga-am-v3.int8.onnx.partial");
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin"), 10u);
  // The single file becomes a folder: the model turns into model.int8.onnx and the bundled
  // vocabulary is placed beside it. The old partial file is dropped.
  EXPECT_EQ(fs::file_size(models() / "giga-am-v3-int8" / "model.int8.onnx"), 5u);
  EXPECT_EQ(fs::file_size(models() / "giga-am-v3-int8" / "vocab.txt"), 3u);
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
  EXPECT_TRUE(m->get_model_info("gigaam-v3-e2e-ctc")->is_downloaded);
  EXPECT_TRUE(m->get_model_info("small")->is_downloaded);
}

}  // namespace
}  // namespace tivok
