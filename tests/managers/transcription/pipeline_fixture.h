#pragma once
// A model registry with one speech model on disk, run by the test-only family of the speech
// library, and the transcription manager over them; events are collected.
//
// To run a tiny Whisper model instead, write its GGUF file in `write_model` (architecture
// "whisper") and drop the TestFamily member: nothing else here depends on the family.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "fw/app.h"
#include "fw/kv_store.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "vocrin/test_family.h"
#include "support/temp_dir.h"

namespace tivok::testing {

inline constexpr const char* kFamilyArch = "granite_speech_nar";

class Pipeline {
 public:
  // `app` must already manage its settings.
  explicit Pipeline(fw::App& app) : app_(app) {
    ModelManagerOptions o;
    o.app_data_dir = [this]() -> fw::Result<std::filesystem::path> { return dir.path / "data"; };
    o.hf_cache_dir = dir.path / "hub";
    o.emit = [this](const std::string& name, const nlohmann::json& payload) { app_.emit(name, payload); };
    o.load_settings = [this] {
      auto s = load_settings(app_);
      return ModelSelection{s.selected_model, s.onboarding_completed};
    };
    o.save_settings = [](const ModelSelection&) {};
    models = ModelManager::create(std::move(o)).value();
    app_.manage(models);
    transcription = TranscriptionManager::create(app_, models);
    app_.manage(transcription);
    app_.events().subscribe_window("main", [this](const std::string& name, const nlohmann::json& payload) {
      {
        std::lock_guard lock(mu);
        events.emplace_back(name, payload);
      }
      cv.notify_all();
    });
  }

  std::filesystem::path models_dir() const { return dir.path / "data" / "models"; }

  // A downloaded model file of the family, listing `languages`.
  ModelInfo write_model(const std::string& id, const std::vector<std::string>& languages = {"en"}) {
    std::filesystem::create_directories(models_dir());
    const auto path = models_dir() / (id + ".gguf");
    vocrin_test::write_gguf(path.string(), kFamilyArch, [&](gguf_context* g) {
      std::vector<const char*> ptrs;
      for (const auto& l : languages) ptrs.push_back(l.c_str());
      if (!ptrs.empty()) gguf_set_arr_str(g, "general.languages", ptrs.data(), static_cast<int>(ptrs.size()));
    });
    ModelInfo m;
    m.id = id;
    m.name = "Name of " + id;
    m.filename = id + ".gguf";
    m.is_downloaded = true;
    add(m);
    return m;
  }
  void add(const ModelInfo& info) {
    std::lock_guard lock(models->available_models_mu);
    models->available_models[info.id] = info;
  }

  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> state_types() {
    std::vector<std::string> out;
    for (auto& p : payloads("model-state-changed")) out.push_back(p["event_type"]);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu);
    events.clear();
  }

  test::TempDir dir;
  vocrin_test::TestFamily family{kFamilyArch};
  std::shared_ptr<ModelManager> models;
  std::shared_ptr<TranscriptionManager> transcription;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::json>> events;

 private:
  fw::App& app_;
};

// A test with its own settings store and a Pipeline over it.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(settings_dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    pipeline = std::make_unique<Pipeline>(app);
  }
  void TearDown() override { fw::KvStore::flush_all(); }
  void set(const std::function<void(AppSettings&)>& change) {
    ASSERT_TRUE(settings_backend(&app).update(change).ok());
  }
  TranscriptionManager& tm() { return *pipeline->transcription; }

  test::TempDir settings_dir;
  fw::App app;
  std::unique_ptr<Pipeline> pipeline;
};

}  // namespace tivok::testing
