// Bringing the registry in line with the disk, and choosing a model when none is chosen.
#include <system_error>

#include "catalog/catalog_entries.h"
#include "base/quoted.h"
#include "base/log.h"
#include "managers/model/model_manager.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");
}

void ModelManager::refresh_download_state() {
  // A live (not cancelled) token means the download is still running.
  std::set<std::string> busy;
  {
    std::lock_guard lock(active_downloads->mu);
    for (const auto& [id, token] : active_downloads->tokens)
      if (!token.is_cancelled()) busy.insert(id);
  }
  std::lock_guard lock(available_models_mu);
  std::vector<std::string> vanished;
  for (auto& [id, m] : available_models) {
    bool downloaded = false;
    const fs::path file = models_dir / m.filename;
    if (const auto* hf = hub_source(m)) {
      downloaded = find_in_hf_cache_or_main(options.hf_cache_dir, hf->repo_id, m.filename, hf->revision).has_value() ||
                   path_exists(file);
    } else if (m.is_directory) {
      bool held;
      {
        std::lock_guard ex(extracting_models->mu);
        held = extracting_models->ids.count(id) > 0;
      }
      fs::path work = models_dir / (m.filename + ".extracting");
      if (path_exists(work) && !held) {
        fw::log::warn(kLog, "Cleaning up interrupted extraction for model: {}", id);
        std::error_code ec;
        fs::remove_all(work, ec);
      }
      std::error_code ec;
      downloaded = fs::is_directory(fs::status(file, ec)) && !ec;
    } else {
      downloaded = path_exists(file);
    }
    m.is_downloaded = downloaded;
    m.is_downloading = busy.count(id) > 0;
    fs::path partial = models_dir / (m.filename + ".partial");
    std::error_code ec;
    uint64_t partial_size = path_exists(partial) ? fs::file_size(partial, ec) : 0;
    m.partial_size = ec ? 0 : partial_size;
    if (!downloaded && !busy.count(id)) {
      const auto* hf = hub_source(m);
      if (m.is_custom || (hf && is_alternative_quant(hf->repo_id, m.filename))) vanished.push_back(id);
    }
  }
  for (const auto& id : vanished) available_models.erase(id);
}

void ModelManager::auto_select_model() {
  if (!options.load_settings) return;
  ModelSelection settings = options.load_settings();
  if (!settings.selected_model.empty()) {
    bool available;
    {
      std::lock_guard lock(available_models_mu);
      auto it = available_models.find(settings.selected_model);
      available = it != available_models.end() && it->second.is_downloaded;
    }
    if (!available) {
      fw::log::info(kLog, "Selected model '{}' is not available on disk; clearing selection", settings.selected_model);
      settings.selected_model.clear();
      if (options.save_settings) options.save_settings(settings);
    }
  }
  if (!settings.onboarding_completed) {
    fw::log::debug(kLog, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!settings.selected_model.empty()) return;
  for (const auto& m : get_available_models()) {
    if (!m.is_downloaded) continue;
    fw::log::info(kLog, "Auto-selecting model: {} ({})", fw::quoted(m.id), fw::quoted(m.name));
    settings.selected_model = m.id;
    if (options.save_settings) options.save_settings(settings);
    fw::log::info(kLog, "Successfully auto-selected model: {}", fw::quoted(m.id));
    return;
  }
}

}  // namespace tivok
