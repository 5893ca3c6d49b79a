#pragma once
// The owner of everything known about speech models: the registry, the models folder, the running
// downloads and the archives being unpacked.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "base/result.h"
#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/download_outcome.h"
#include "managers/model/download/download_events.h"
#include "managers/model/model_info.h"

namespace tivok {

using ModelRegistry = std::unordered_map<std::string, ModelInfo>;

// The two settings the model manager reads and writes.
struct ModelSelection {
  std::string selected_model;
  bool onboarding_completed = false;
};

// The pacing of hub downloads: the watchdog's look interval, the stall limit, the grace after an
// attempt's token fires, and the unit of the waits between attempts (2^n units after attempt n).
struct HubTimings {
  std::chrono::milliseconds watchdog_interval{5000};
  std::chrono::milliseconds stall_limit{60000};
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds backoff_unit{1000};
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
  std::string mirror_blob_base;   // empty: kMirrorBlobBase
  std::string hf_endpoint;        // empty: $HF_ENDPOINT, else kHfEndpoint
  std::shared_ptr<const Catalog> catalog;  // the mirrors and digests; null: the built-in catalog
  HubTimings hub_timings;
};

inline constexpr const char* kLegacyModelHost = "https://models.tivokderizur.app";
inline constexpr const char* kMirrorBlobBase = "https://updates.tivokderizur.app/mirror/blob/";
inline constexpr const char* kHfEndpoint = "https://huggingface.co";

// One address of a catalog file on the download mirror.
struct MirrorSource {
  std::string url;
  std::string sha256;
  std::optional<uint64_t> size_bytes;  // none: not known, the download is not held to a size
};

// The mirror addresses of a catalog file id ("<catalog id>/<filename>"), in the catalog's order.
std::vector<MirrorSource> mirror_sources(const Catalog& catalog, const std::string& model_id);
// The catalog's digest of one file of a repository, when it lists one.
std::optional<std::string> catalog_sha256(const Catalog& catalog, const std::string& repo_id,
                                          const std::string& filename);

// The catalog's size of one file of a repository, when it lists one.
std::optional<uint64_t> catalog_size(const Catalog& catalog, const std::string& repo_id, const std::string& filename);
// The most bytes a download of a file of `catalog_bytes` (0: not known) takes when the server
// names no size: twice the catalog's size; for a file of unknown size, twice the largest file of
// its catalog repository (the same model at another quantisation), else of the whole catalog
// (`largest_related_bytes`), and never less than kSmallestDownloadCap.
inline constexpr uint64_t kSmallestDownloadCap = uint64_t{64} << 20;
uint64_t download_size_cap(uint64_t catalog_bytes, uint64_t largest_related_bytes);
// The largest file, exact or estimated, of the catalog repository `repo_id`; of the whole catalog
// when the repository lists none.
uint64_t largest_catalog_file(const Catalog& catalog, const std::string& repo_id);

// The running download of each model; a second request for the same model joins it.
struct DownloadRuns {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_future<fw::Result<void>>> runs;
};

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

  // Downloads, cancel and delete.
  fw::Result<void> download_model(const std::string& model_id);
  fw::Result<DownloadOutcome> download_from_mirror(const std::string& model_id, const std::string& filename,
                                                   const MirrorSource& source, const CancellationToken& token);
  fw::Result<void> download_from_hugging_face(const std::string& repo_id, const std::string& revision,
                                              const ModelInfo& model);
  std::vector<MirrorSource> mirror_sources(const std::string& model_id) const;
  void cancel_download(const std::string& model_id);
  fw::Result<void> delete_model(const std::string& model_id);
  // Looks for models added to the models folder or the hub cache since start-up.
  void rescan();

  const Catalog& model_catalog() const;
  // Whether `filename` is a quantisation of the repository other than its default file.
  bool is_alternative_quant(const std::string& repo_id, const std::string& filename) const;
  std::string hf_endpoint() const;

  DownloadEventSink download_event_sink(const std::string& model_id) const;
  void emit(const std::string& name, const nlohmann::json& payload) const;

  const ModelManagerOptions options;
  const std::filesystem::path models_dir;
  const std::shared_ptr<ActiveDownloads> active_downloads = std::make_shared<ActiveDownloads>();
  const std::shared_ptr<ExtractingModels> extracting_models = std::make_shared<ExtractingModels>();
  const std::shared_ptr<DownloadRuns> download_runs = std::make_shared<DownloadRuns>();
  const std::shared_ptr<std::atomic<bool>> rescan_in_progress = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex available_models_mu;
  ModelRegistry available_models;

  ModelManager(ModelManagerOptions options, std::filesystem::path models_dir, ModelRegistry registry);

 private:
  fw::Result<void> migrate_resource_models();
  fw::Result<void> migrate_gigaam();
  fw::Result<void> run_download(const ModelInfo& model);
  void mark_downloading(const std::string& model_id, const CancellationToken& token);
  void forget_token(const std::string& model_id);
  fw::Result<void> download_from_url(const ModelInfo& model, const UrlSource& source);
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

// A relative path that stays inside the folder it is joined to (no root, no "." or "..").
bool is_contained_name(const std::string& name);

// A path exists when its metadata can be read.
bool path_exists(const std::filesystem::path& path);

}  // namespace tivok
