// Listing, lookups, capability updates and vanished files of the model registry.
#include <algorithm>
#include <bit>
#include <cstring>

#include "catalog/catalog_entries.h"
#include "base/log.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/language_list.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");

// IEEE 754 total order of 32-bit floats as a signed key.
int32_t total_order_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}

}  // namespace

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> out;
  {
    std::lock_guard lock(available_models_mu);
    out.reserve(available_models.size());
    for (const auto& [id, m] : available_models) out.push_back(m);
  }
  struct Key {
    uint32_t rank;
    const ModelInfo* m;
  };
  std::vector<Key> keys;
  keys.reserve(out.size());
  for (const auto& m : out) keys.push_back({recommended_rank_of(m.id), &m});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.m->is_recommended != b.m->is_recommended) return a.m->is_recommended;
    int32_t aa = total_order_key(a.m->accuracy_score), ba = total_order_key(b.m->accuracy_score);
    if (aa != ba) return aa > ba;
    int32_t as = total_order_key(a.m->speed_score), bs = total_order_key(b.m->speed_score);
    if (as != bs) return as > bs;
    return a.m->name < b.m->name;
  });
  std::vector<ModelInfo> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(*k.m);
  return sorted;
}

std::optional<ModelInfo> ModelManager::get_model_info(const std::string& model_id) const {
  std::lock_guard lock(available_models_mu);
  auto it = available_models.find(model_id);
  if (it == available_models.end()) return std::nullopt;
  return it->second;
}

void ModelManager::update_capabilities(const std::string& model_id, bool supports_streaming,
                                       bool supports_translation, bool supports_language_detection,
                                       const std::vector<std::string>& languages) {
  auto normalized = normalize_language_list(languages);
  std::lock_guard lock(available_models_mu);
  auto it = available_models.find(model_id);
  if (it == available_models.end()) return;
  ModelInfo& m = it->second;
  m.supports_streaming = supports_streaming;
  m.supports_translation = supports_translation;
  m.supports_language_detection = supports_language_detection;
  if (!normalized.empty()) {
    m.supports_language_selection = normalized.size() > 1;
    m.supported_languages = std::move(normalized);
  }
}

void ModelManager::mark_model_unavailable(const std::string& model_id) {
  {
    std::lock_guard lock(available_models_mu);
    auto it = available_models.find(model_id);
    if (it == available_models.end()) return;
    const ModelInfo& m = it->second;
    const auto* hf = hub_source(m);
    if (m.is_custom || (hf && is_non_default_catalog_quant(hf->repo_id, m.filename))) {
      fw::log::info(kLog, "Removing vanished discovered model '{}'", model_id);
      available_models.erase(it);
    } else {
      fw::log::info(kLog, "Marking model '{}' as unavailable on disk", model_id);
      it->second.is_downloaded = false;
    }
  }
  emit("models-updated", nullptr);
}

}  // namespace tivok
