#pragma once
// The built-in catalog of downloadable speech models: the document embedded in the program and
// its strict reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tivok {

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct QuantFile {
  std::string filename;
  std::string quant;
  // The file's exact size, only where it is known; otherwise an estimate in MiB for display,
  // which no download is held to.
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<uint64_t> approx_size_mb;

  uint64_t size_mb() const { return size_bytes ? *size_bytes >> 20 : approx_size_mb.value_or(0); }
  bool size_is_approximate() const { return !size_bytes; }
};

struct CatalogModel {
  std::string id;
  std::optional<std::string> revision;
  std::string name;
  std::optional<std::string> architecture;
  std::string description;
  std::string license;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::optional<float> speed_score;
  std::optional<float> accuracy_score;
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<uint32_t> recommended_rank;
};

struct Catalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
};

// Strict: only white space after the document, no key twice in one object, every required key.
fw::Result<Catalog> parse_catalog(std::string_view text);

// The embedded document, as bytes in the program's constant data.
std::string_view embedded_catalog_json();

// The embedded catalog, parsed once at first use. A defect of the build ends the program.
const Catalog& catalog();

}  // namespace tivok
