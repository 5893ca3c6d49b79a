// Lookups in the model hub's shared cache: models--<owner>--<name>/{refs,snapshots}.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "managers/model/model_manager.h"
#include "managers/model/text_util.h"

namespace tivok {
namespace fs = std::filesystem;

fs::path default_hf_cache_dir() {
  // An empty HF_HOME counts as unset.
  if (const char* home = std::getenv("HF_HOME"); home && *home) return fs::path(home) / "hub";
  const char* user = std::getenv("HOME");
  return fs::path(user ? user : "") / ".cache" / "huggingface" / "hub";
}

std::optional<fs::path> find_in_hf_cache(const fs::path& cache_root, const std::string& repo_id,
                                         const std::string& path, const std::string& revision) {
  // "owner/name" becomes the folder "models--owner--name".
  fs::path repo = cache_root / ("models--" + replace_all(repo_id, "/", "--"));
  // The ref file named after the revision holds the commit, which in turn names the snapshot
  // folder. A revision without a ref file is a miss, even if a snapshot exists.
  auto ref = read_text_file(repo / "refs" / revision);
  if (!ref) return std::nullopt;
  // A ref written by hand or by another tool may end in a line feed.
  std::string commit = trim(*ref);
  // An empty commit would drop out of the path below and make the lookup search directly under
  // "snapshots".
  if (commit.empty()) return std::nullopt;
  fs::path candidate = repo / "snapshots" / commit / path;
  if (!path_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> find_in_hf_cache_or_main(const fs::path& cache_root, const std::string& repo_id,
                                                 const std::string& path, const std::string& revision) {
  if (auto found = find_in_hf_cache(cache_root, repo_id, path, revision)) return found;
  // The condition avoids repeating the same failed lookup when "main" was asked for already.
  if (revision != "main") return find_in_hf_cache(cache_root, repo_id, path, "main");
  return std::nullopt;
}

}  // namespace tivok
