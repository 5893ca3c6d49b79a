#pragma once
// The catalog of downloadable formatter and edit-by-voice model files, embedded as `models.json`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace tivok::download {

struct ModelSpec {
  std::string filename;
  std::string name;
  bool fewshot = true;
  uint64_t size_bytes = 0;
  std::string sha256;
  std::vector<std::string> urls;
  ModelSpec clone() const { return *this; }
  bool operator==(const ModelSpec&) const = default;
};

struct FormatterCatalog {
  std::string default_model;  // "default" in the document
  std::vector<ModelSpec> models;
  // The entry with exactly this file name, or null.
  const ModelSpec* find(std::string_view filename) const;
};

inline constexpr const char* kEditModelFile = "Qwen3.5-2B-Q4_K_M.gguf";

// One plain path component: not empty, not "." or "..", without '/' or NUL. The catalog's
// file names must be one, since each is joined to its models folder.
bool is_plain_file_name(std::string_view name);

// The embedded document's text.
std::string_view embedded_models_json();
// Strict reading of a catalog document: duplicate keys, wrong types, missing required keys,
// trailing text and a file name that is not one plain component are errors.
fw::Result<FormatterCatalog> parse_model_catalog(const std::string& text);
// The embedded catalog, parsed on first use; a broken document stops the program.
const FormatterCatalog& load_model_catalog();
// True when `folder/filename` exists with exactly `size_bytes` bytes.
bool is_model_file_complete(const std::filesystem::path& folder, const ModelSpec& spec);

}  // namespace tivok::download
