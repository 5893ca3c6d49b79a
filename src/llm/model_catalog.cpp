/*
 * Turns the embedded catalog text into typed entries, finds an entry by file name and tells
 * whether a file on disk has the listed size. Parsing works from the outside in and ends at the
 * first error, so a caller gets a whole catalog or an error text, never a partial one. The shared
 * catalog is built once by the same parser and then handed out as a const reference.
 */
#include "llm/model_catalog.h"

#include <cstdlib>
#include <mutex>

#include "base/json_read.h"
#include "base/log.h"
#include "llm_client/strict_json.h"
#include "log_target.h"

namespace tivok::download {
namespace {

namespace jr = fw::json_read;
using nlohmann::json;

constexpr const char* kLog = TIVOK_LOG_TARGET("formatter::download");

template <class T>
fw::Result<T> required(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fw::err("missing field `{}`", key);
  return jr::Reader<T>::read(*it);
}

// `name` and `fewshot` may be left out and then keep the struct's defaults, an empty name and
// true. The other keys must be present, though `urls` may be an empty array.
fw::Result<ModelSpec> read_spec(const json& v) {
  if (!v.is_object()) return jr::invalid_type(v, "struct ModelSpec");
  ModelSpec spec;
  FW_TRY_ASSIGN(spec.filename, required<std::string>(v, "filename"));
  if (!is_plain_file_name(spec.filename)) return fw::err("invalid file name `{}`: not a plain file name", spec.filename);
  if (auto it = v.find("name"); it != v.end()) {
    FW_TRY_ASSIGN(spec.name, jr::read_string(*it));
  }
  if (auto it = v.find("fewshot"); it != v.end()) {
    FW_TRY_ASSIGN(spec.fewshot, jr::read_bool(*it));
  }
  FW_TRY_ASSIGN(spec.size_bytes, required<uint64_t>(v, "size_bytes"));
  // null: no published digest, the download is checked by its size alone.
  auto sha = v.find("sha256");
  if (sha == v.end()) return fw::err("missing field `sha256`");
  if (!sha->is_null()) {
    FW_TRY_ASSIGN(spec.sha256, jr::read_string(*sha));
  }
  auto urls = v.find("urls");
  if (urls == v.end()) return fw::err("missing field `urls`");
  if (!urls->is_array()) return jr::invalid_type(*urls, "a sequence");
  for (const auto& u : *urls) {
    FW_TRY_ASSIGN(auto text, jr::read_string(u));
    spec.urls.push_back(std::move(text));
  }
  return spec;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is given its length of 2 because a plain literal would end at the NUL and leave '/'
  // alone to be searched for. So `a/b` is refused while `..a` passes.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The pointer leads into `models`, so it is valid until that vector is changed or destroyed. Of
// two entries with the same file name the first is found.
const ModelSpec* FormatterCatalog::find(std::string_view filename) const {
  for (const auto& m : models)
    if (m.filename == filename) return &m;
  return nullptr;
}

fw::Result<FormatterCatalog> parse_model_catalog(const std::string& text) {
  FW_TRY_ASSIGN(auto doc, llm_client::parse_rejecting_duplicates(text));
  if (!doc.is_object()) return jr::invalid_type(doc, "struct FormatterCatalog");
  FormatterCatalog catalog;
  FW_TRY_ASSIGN(catalog.default_model, required<std::string>(doc, "default"));
  auto models = doc.find("models");
  if (models == doc.end()) return fw::err("missing field `models`");
  if (!models->is_array()) return jr::invalid_type(*models, "a sequence");
  for (const auto& m : *models) {
    FW_TRY_ASSIGN(auto spec, read_spec(m));
    catalog.models.push_back(std::move(spec));
  }
  return catalog;
}

const FormatterCatalog& load_model_catalog() {
  // A local static is initialised once even when several threads arrive together; later calls
  // return the same object.
  static const FormatterCatalog catalog = [] {
    auto parsed = parse_model_catalog(std::string(embedded_models_json()));
    if (!parsed) {
      fw::log::error(kLog, "formatter models.json is valid: {}", parsed.error());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return catalog;
}

bool is_model_file_complete(const std::filesystem::path& folder, const ModelSpec& spec) {
  std::error_code ec;
  const auto path = folder / spec.filename;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  const auto size = std::filesystem::file_size(path, ec);
  // The digest is not looked at. A file that vanishes between the two queries sets `ec` and counts
  // as incomplete.
  return !ec && size == spec.size_bytes;
}

}  // namespace tivok::download
