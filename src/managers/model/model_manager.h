#pragma once
// The owner of everything known about speech models: the registry, the models folder, the running
// downloads and the archives being unpacked.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fw/result.h"
#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/download_events.h"
#include "managers/model/model_info.h"

namespace tivok {

using ModelRegistry = std::unordered_map<std::string, ModelInfo>;

// The two settings the model manager reads and writes.
struct ModelSelection {
  std::string selected_model;
  bool onboarding_completed = false;
};

// What the application shell hands the manager: its folders, the settings and the event sink.
struct ModelManagerOptions {
  std::function<fw::Result<std::filesystem::path>()> app_data_dir;
  // Resolves "resources/models/..." against the application's resource folder.
  std::function<fw::Result<std::filesystem::path>(const std::string&)> resolve_resource;
  std::filesystem::path hf_cache_dir;  // root of the model hub's cache (see default_hf_cache_dir)
  std::function<ModelSelection()> load_settings;
  std::function<void(const ModelSelection&)> save_settings;
  EventEmitter emit;
  std::string legacy_model_host;  // empty: kLegacyModelHost
};

inline constexpr const char* kLegacyModelHost = "https://models.tivokderizur.app";

struct ActiveDownloads {
  std::mutex mu;
  std::unordered_map<std::string, CancellationToken> tokens;
};

struct ExtractingModels {
  std::mutex mu;
  std::set<std::string> ids;
};

class ModelManager {
 public:
  // Builds the registry, runs the migrations, refreshes the download state and picks a model.
  static fw::Result<std::shared_ptr<ModelManager>> create(ModelManagerOptions options);

  // Listing, lookups and availability.
  std::vector<ModelInfo> get_available_models() const;
  std::optional<ModelInfo> get_model_info(const std::string& model_id) const;
  void update_capabilities(const std::string& model_id, bool supports_streaming, bool supports_translation,
                           bool supports_language_detection, const std::vector<std::string>& languages);
  void mark_model_unavailable(const std::string& model_id);

  // Discovery works on a registry owned by the caller.
  static fw::Result<void> discover_models_dir(const std::filesystem::path& models_dir, ModelRegistry& registry);
  static void discover_hf_cache(const std::filesystem::path& cache_root, ModelRegistry& registry);
  void refresh_download_state();
  void auto_select_model();

  // Unpacks a folder model's verified archive (`partial`) into `final_path` through "{}.extracting".
  fw::Result<void> extract_model_archive(const std::string& model_id, const std::string& filename,
                                         const std::filesystem::path& partial,
                                         const std::filesystem::path& final_path);

  DownloadEventSink download_event_sink(const std::string& model_id) const;
  void emit(const std::string& name, const nlohmann::json& payload) const;

  const ModelManagerOptions options;
  const std::filesystem::path models_dir;
  const std::shared_ptr<ActiveDownloads> active_downloads = std::make_shared<ActiveDownloads>();
  const std::shared_ptr<ExtractingModels> extracting_models = std::make_shared<ExtractingModels>();
  const std::shared_ptr<std::atomic<bool>> rescan_in_progress = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex available_models_mu;
  ModelRegistry available_models;

  ModelManager(ModelManagerOptions options, std::filesystem::path models_dir, ModelRegistry registry);

 private:
  fw::Result<void> migrate_resource_models();
  fw::Result<void> migrate_gigaam();
};

// The sixteen built-in legacy models, in table order.
std::vector<ModelInfo> legacy_models(const std::string& host);

// The hub cache root: "$HF_HOME/hub", else "~/.cache/huggingface/hub".
std::filesystem::path default_hf_cache_dir();

// The cached file of a hub repository at a revision, when it exists.
std::optional<std::filesystem::path> find_in_hf_cache(const std::filesystem::path& cache_root,
                                                      const std::string& repo_id, const std::string& path,
                                                      const std::string& revision);
// The same, asking again with "main" when another revision finds nothing.
std::optional<std::filesystem::path> find_in_hf_cache_or_main(const std::filesystem::path& cache_root,
                                                              const std::string& repo_id,
                                                              const std::string& path,
                                                              const std::string& revision);

// A path exists when its metadata can be read.
bool path_exists(const std::filesystem::path& path);

}  // namespace tivok
