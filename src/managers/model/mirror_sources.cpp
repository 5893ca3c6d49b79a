// Addresses of catalog files on the download mirror, and the catalog's digests.
#include <fmt/format.h>

#include "catalog/catalog_entries.h"
#include "managers/model/model_manager.h"

namespace tivok {

std::vector<MirrorSource> mirror_sources(const Catalog& catalog, const std::string& model_id) {
  for (const auto& m : catalog.models) {
    for (const auto& f : m.files) {
      // A model id is the repository id and the file name joined by a slash, so "owner/name" with
      // "a.gguf" matches "owner/name/a.gguf".
      if (m.id + "/" + f.filename != model_id) continue;
      // The address contains the revision and the download is checked against the digest, so a
      // file lacking either is offered from no mirror at all.
      if (!m.revision || !f.sha256) return {};
      std::vector<MirrorSource> out;
      for (std::string base : catalog.mirrors) {
        while (!base.empty() && base.back() == '/') base.pop_back();
        out.push_back({fmt::format("{}/{}/{}/{}", base, m.id, *m.revision, f.filename), *f.sha256, f.size_bytes});
      }
      return out;
    }
  }
  return {};
}

std::optional<std::string> catalog_sha256(const Catalog& catalog, const std::string& repo_id,
                                          const std::string& filename) {
  for (const auto& m : catalog.models) {
    if (m.id != repo_id) continue;
    for (const auto& f : m.files)
      if (f.filename == filename) return f.sha256;
  }
  return std::nullopt;
}

// A size of zero counts as unknown, which lets the caller fall back to its own estimate.
std::optional<uint64_t> catalog_size(const Catalog& catalog, const std::string& repo_id, const std::string& filename) {
  for (const auto& m : catalog.models) {
    if (m.id != repo_id) continue;
    for (const auto& f : m.files)
      if (f.filename == filename && f.size_bytes && *f.size_bytes > 0) return f.size_bytes;
  }
  return std::nullopt;
}

// A catalog set in the options replaces the one from catalog() for lookups made through the
// manager.
const Catalog& ModelManager::model_catalog() const { return options.catalog ? *options.catalog : catalog(); }

std::vector<MirrorSource> ModelManager::mirror_sources(const std::string& model_id) const {
  // The qualification is needed because the member of the same name hides the free function.
  return tivok::mirror_sources(model_catalog(), model_id);
}

bool ModelManager::is_alternative_quant(const std::string& repo_id, const std::string& filename) const {
  if (!options.catalog) return is_non_default_catalog_quant(repo_id, filename);
  // With a catalog from the options, the entries are derived again on each call.
  return is_non_default_catalog_quant(derive_catalog_entries(*options.catalog), repo_id, filename);
}

}  // namespace tivok
