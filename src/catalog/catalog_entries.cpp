/*
 * Turns the parsed catalog into the list of models on offer, and answers questions about that
 * list. Derivation drops excluded models and gives each remaining one an id built from its
 * repository and default file. The same default-file choice then decides the display name, the
 * recommendation and whether a file is an extra variant, so these agree with each other. The
 * shipped list and the rank table are built at first use and then kept.
 */
#include "catalog/catalog_entries.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "managers/transcription/language_list.h"

namespace tivok {
namespace {

// Model ids that derivation skips, compared as whole strings. The array size is part of the type,
// so change it together with the list.
constexpr std::array<std::string_view, 13> kLeftOut = {
    "kelvo-models/medasr-gguf",           "kelvo-models/moonshine-tiny-ar-gguf",
    "kelvo-models/moonshine-tiny-ja-gguf", "kelvo-models/moonshine-tiny-ko-gguf",
    "kelvo-models/moonshine-tiny-zh-gguf", "kelvo-models/moonshine-tiny-uk-gguf",
    "kelvo-models/moonshine-tiny-vi-gguf", "kelvo-models/moonshine-base-ar-gguf",
    "kelvo-models/moonshine-base-ja-gguf", "kelvo-models/moonshine-base-ko-gguf",
    "kelvo-models/moonshine-base-zh-gguf", "kelvo-models/moonshine-base-uk-gguf",
    "kelvo-models/moonshine-base-vi-gguf",
};

// The result points into `files`, so it is valid just as long as that vector is alive and
// unchanged. A quant that no file has is not an error: the first file is taken.
const QuantFile* default_of(const std::vector<QuantFile>& files, const std::optional<std::string>& quant) {
  if (files.empty()) return nullptr;
  if (quant)
    for (const auto& f : files)
      if (f.quant == *quant) return &f;
  return &files.front();
}

}  // namespace

const QuantFile* default_file(const CatalogEntry& entry) { return default_of(entry.files, entry.default_quant); }

std::vector<CatalogEntry> derive_catalog_entries(const Catalog& catalog) {
  std::vector<CatalogEntry> out;
  for (const auto& m : catalog.models) {
    if (m.license == "cc-by-nc-4.0") continue;
    if (std::find(kLeftOut.begin(), kLeftOut.end(), m.id) != kLeftOut.end()) continue;
    CatalogEntry e;
    e.source = HuggingFaceSource{m.id, m.revision.value_or("main")};
    const QuantFile* def = default_of(m.files, m.default_quant);
    // A repository "org/repo" whose default file is "m-q8.gguf" gets the id "org/repo/m-q8.gguf".
    // Without files the id ends in the slash.
    e.id = def ? m.id + "/" + def->filename : m.id + "/";
    e.name = m.name;
    e.description = m.description;
    e.files = m.files;
    e.architecture = m.architecture;
    e.languages = m.languages;
    e.streaming = m.capabilities.streaming;
    e.translate = m.capabilities.translate;
    e.lang_detect = m.capabilities.lang_detect;
    e.default_quant = m.default_quant;
    e.recommended_rank = m.recommended_rank;
    // Brings a score such as 85 down to 0.85. A missing score becomes 0 and can no longer be told
    // from a real 0.
    e.speed_score = m.speed_score ? *m.speed_score / 100.0f : 0.0f;
    e.accuracy_score = m.accuracy_score ? *m.accuracy_score / 100.0f : 0.0f;
    e.recommended = m.recommended;
    out.push_back(std::move(e));
  }
  return out;
}

const std::vector<CatalogEntry>& catalog_entries() {
  static const std::vector<CatalogEntry> entries = derive_catalog_entries(catalog());
  return entries;
}

ModelInfo catalog_model_info(const CatalogEntry& entry, const QuantFile* file, const DownloadState& state) {
  const QuantFile* def = default_file(entry);
  // No file given, or an entry without files, counts as the default, so the plain name is used.
  // The name below may read file->quant because a null `file` never gets that far.
  const bool is_default = !file || !def || file->filename == def->filename;
  ModelInfo m;
  const auto* hf = std::get_if<HuggingFaceSource>(&entry.source);
  // For a derived entry the default file gives the entry's own id again, and another quant gets a
  // distinct one.
  m.id = (hf && file) ? hf->repo_id + "/" + file->filename : entry.id;
  m.name = is_default ? entry.name : fmt::format("{} ({})", entry.name, file->quant);
  m.description = entry.description;
  m.filename = file ? file->filename : std::string();
  m.source = entry.source;
  m.size_mb = file ? file->size_mb() : 0;
  m.size_is_approximate = file && file->size_is_approximate();
  m.partial_size = state.partial_size;
  m.is_downloaded = state.is_downloaded;
  m.is_downloading = state.is_downloading;
  m.engine_type = entry.engine_type;
  m.accuracy_score = entry.accuracy_score;
  m.speed_score = entry.speed_score;
  m.supports_streaming = entry.streaming;
  m.supports_translation = entry.translate;
  m.supports_language_detection = entry.lang_detect;
  // The recommendation belongs to the default file alone; other quants of the model do not inherit
  // it.
  m.is_recommended = entry.recommended && is_default;
  m.supported_languages = normalize_language_list(entry.languages);
  // Counted after normalization, so the choice is offered when more than one language remains in
  // the normalized list.
  m.supports_language_selection = m.supported_languages.size() > 1;
  return m;
}

uint32_t recommended_rank_of(const std::string& model_id) {
  // Keyed by entry id, which names the default file. The id of another quant is therefore not
  // found and ranks as kUnranked, the largest 32-bit value.
  static const std::unordered_map<std::string, uint32_t> ranks = [] {
    std::unordered_map<std::string, uint32_t> map;
    for (const auto& e : catalog_entries())
      if (e.recommended_rank) map[e.id] = *e.recommended_rank;
    return map;
  }();
  auto it = ranks.find(model_id);
  return it == ranks.end() ? kUnranked : it->second;
}

bool is_non_default_catalog_quant(const std::vector<CatalogEntry>& entries, const std::string& repo_id,
                                  const std::string& path) {
  for (const auto& e : entries) {
    const auto* hf = std::get_if<HuggingFaceSource>(&e.source);
    if (!hf || hf->repo_id != repo_id) continue;
    bool listed = std::any_of(e.files.begin(), e.files.end(), [&](const QuantFile& f) { return f.filename == path; });
    // A file the entry does not list is not a catalog variant. The search goes on, since a later
    // entry may have the same repository.
    if (!listed) continue;
    const QuantFile* def = default_file(e);
    // The first entry that lists the file decides.
    return def && path != def->filename;
  }
  return false;
}

bool is_non_default_catalog_quant(const std::string& repo_id, const std::string& path) {
  return is_non_default_catalog_quant(catalog_entries(), repo_id, path);
}

}  // namespace tivok
