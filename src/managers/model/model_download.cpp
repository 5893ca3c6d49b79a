// Bringing one registry model onto disk: routing by source, direct downloads and the mirror.
#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/private_dirs.h"
#include "managers/model/download/download_guard.h"
#include "managers/model/download/resumable_transfer.h"
#include "managers/model/model_manager.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}
}  // namespace

uint64_t download_size_cap(uint64_t catalog_bytes, uint64_t largest_related_bytes) {
  if (catalog_bytes > 0) return 2 * catalog_bytes;
  return 2 * std::max(largest_related_bytes, kSmallestDownloadCap / 2);
}

uint64_t largest_catalog_file(const Catalog& catalog, const std::string& repo_id) {
  auto bytes = [](const QuantFile& f) { return f.size_bytes.value_or(f.approx_size_mb.value_or(0) << 20); };
  uint64_t in_repo = 0, anywhere = 0;
  for (const auto& m : catalog.models)
    for (const auto& f : m.files) {
      anywhere = std::max(anywhere, bytes(f));
      if (m.id == repo_id) in_repo = std::max(in_repo, bytes(f));
    }
  return in_repo > 0 ? in_repo : anywhere;
}

bool is_contained_name(const std::string& name) {
  if (name.empty()) return false;
  fs::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

void ModelManager::mark_downloading(const std::string& model_id, const CancellationToken& token) {
  {
    std::lock_guard lock(available_models_mu);
    auto it = available_models.find(model_id);
    if (it != available_models.end()) it->second.is_downloading = true;
  }
  std::lock_guard lock(active_downloads->mu);
  active_downloads->tokens.insert_or_assign(model_id, token);
}

void ModelManager::forget_token(const std::string& model_id) {
  std::lock_guard lock(active_downloads->mu);
  active_downloads->tokens.erase(model_id);
}

fw::Result<void> ModelManager::download_model(const std::string& model_id) {
  auto model = get_model_info(model_id);
  if (!model) return fw::err("Model not found: {}", model_id);

  // One transfer per model: a second request waits for the running one and shares its result.
  std::shared_future<fw::Result<void>> running;
  std::promise<fw::Result<void>> done;
  {
    std::lock_guard lock(download_runs->mu);
    auto it = download_runs->runs.find(model_id);
    if (it != download_runs->runs.end())
      running = it->second;
    else
      download_runs->runs.emplace(model_id, done.get_future().share());
  }
  if (running.valid()) {
    fw::log::info(kLog, "Download of {} is already running; waiting for it", model_id);
    return running.get();
  }
  fw::Result<void> result = fw::err("Download of {} ended abnormally", model_id);
  try {
    result = run_download(*model);
  } catch (const std::exception& e) {
    result = fw::err("{}", e.what());
  }
  {
    std::lock_guard lock(download_runs->mu);
    download_runs->runs.erase(model_id);
  }
  done.set_value(result);
  return result;
}

fw::Result<void> ModelManager::run_download(const ModelInfo& model) {
  if (std::holds_alternative<LocalSource>(model.source)) return fw::err("No download source for model");
  if (!is_contained_name(model.filename)) return fw::err("Invalid model file name: {}", model.filename);
  if (const auto* hf = hub_source(model)) return download_from_hugging_face(hf->repo_id, hf->revision, model);
  return download_from_url(model, std::get<UrlSource>(model.source));
}

fw::Result<void> ModelManager::download_from_url(const ModelInfo& model, const UrlSource& source) {
  const std::string legacy = (options.legacy_model_host.empty() ? std::string(kLegacyModelHost)
                                                                : options.legacy_model_host) + "/";
  const std::string blob_base = options.mirror_blob_base.empty() ? kMirrorBlobBase : options.mirror_blob_base;
  std::string url = source.url;
  if (url.compare(0, legacy.size(), legacy) == 0) url = blob_base + url.substr(legacy.size());

  const fs::path final_path = models_dir / model.filename;
  const fs::path partial = models_dir / (model.filename + ".partial");
  if (path_exists(final_path)) {
    if (path_exists(partial)) remove_quietly(partial);
    refresh_download_state();
    return fw::ok();
  }

  CancellationToken token;
  mark_downloading(model.id, token);
  DownloadGuard guard(*this, model.id);

  FW_TRY_ASSIGN(auto outcome, download_file_resumable(std::nullopt, *this, model.id, url, partial, token, source.sha256,
                                                      download_size_cap(model.size_mb << 20, largest_catalog_file(model_catalog(), ""))));
  if (outcome == DownloadOutcome::Cancelled) {
    fw::log::info(kLog, "Download cancelled for: {}", model.id);
    return fw::ok();
  }
  if (model.is_directory) {
    FW_TRY(extract_model_archive(model.id, model.filename, partial, final_path));
  } else {
    std::error_code ec;
    fs::rename(partial, final_path, ec);
    if (ec) return fw::err("{}", ec.message());
  }

  guard.disarm();
  {
    std::lock_guard lock(available_models_mu);
    auto it = available_models.find(model.id);
    if (it != available_models.end()) {
      it->second.is_downloaded = true;
      it->second.is_downloading = false;
      it->second.partial_size = 0;
    }
  }
  forget_token(model.id);
  emit("model-download-complete", model.id);
  fw::log::info(kLog, "Successfully downloaded model {} to {}", model.id, final_path.string());
  return fw::ok();
}

fw::Result<DownloadOutcome> ModelManager::download_from_mirror(const std::string& model_id,
                                                               const std::string& filename,
                                                               const MirrorSource& source,
                                                               const CancellationToken& token) {
  std::error_code ec;
  FW_TRY(fw::create_private_dirs(models_dir));
  if (!is_contained_name(filename)) return fw::err("Invalid model file name: {}", filename);
  const fs::path final_path = models_dir / filename;
  const fs::path partial = models_dir / (filename + ".partial");
  if (path_exists(final_path)) return DownloadOutcome::Completed;

  FW_TRY_ASSIGN(auto outcome, download_file_resumable(source.size_bytes, *this, model_id, source.url, partial,
                                                      token, source.sha256));
  if (outcome == DownloadOutcome::Cancelled) return DownloadOutcome::Cancelled;
  fs::rename(partial, final_path, ec);
  if (ec) return fw::err("{}", ec.message());
  fw::log::info(kLog, "Mirror download of {} completed and verified ({})", model_id, final_path.string());
  return DownloadOutcome::Completed;
}

}  // namespace tivok
