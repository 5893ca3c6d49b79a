#pragma once
// The catalog models the program offers, prepared for the model registry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "managers/model/model_info.h"

namespace tivok {

struct CatalogEntry {
  ModelSource source;
  std::string id;
  std::string name;
  std::string description;
  std::vector<QuantFile> files;
  std::optional<std::string> architecture;
  std::vector<std::string> languages;
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
  std::optional<std::string> default_quant;
  std::optional<uint32_t> recommended_rank;
  float speed_score = 0;
  float accuracy_score = 0;
  bool recommended = false;
  EngineType engine_type = EngineType::VocrinCpp;
};

struct DownloadState {
  uint64_t partial_size = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
};

inline constexpr uint32_t kUnranked = 4294967295u;

// Derived from any catalog (tests use their own); the shipped list comes from `catalog_entries`.
std::vector<CatalogEntry> derive_catalog_entries(const Catalog& catalog);

const std::vector<CatalogEntry>& catalog_entries();

// The first file whose quant is the default one, else the first file, else none.
const QuantFile* default_file(const CatalogEntry& entry);

ModelInfo catalog_model_info(const CatalogEntry& entry, const QuantFile* file, const DownloadState& state);

uint32_t recommended_rank_of(const std::string& model_id);

bool is_non_default_catalog_quant(const std::vector<CatalogEntry>& entries, const std::string& repo_id,
                                  const std::string& path);
bool is_non_default_catalog_quant(const std::string& repo_id, const std::string& path);

}  // namespace tivok
