#include "tivok/files/path_grants.h"

#include "settings/data_dir.h"

namespace tivok::files {
namespace {

std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  return ec ? std::filesystem::path() : out;
}

}  // namespace

void PathGrants::grant(const std::filesystem::path& path) {
  auto p = normal(path);
  if (p.empty()) return;
  std::lock_guard lock(mu_);
  files_.insert(std::move(p));
}

void PathGrants::allow_folder(const std::filesystem::path& folder) {
  auto p = normal(folder);
  if (p.empty()) return;
  std::lock_guard lock(mu_);
  folders_.insert(std::move(p));
}

bool PathGrants::allowed(const std::filesystem::path& path) const {
  if (path.empty()) return false;
  const auto p = normal(path);
  if (p.empty()) return false;
  std::lock_guard lock(mu_);
  if (files_.count(p)) return true;
  for (const auto& folder : folders_) {
    auto rel = p.lexically_relative(folder);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

PathGrants& path_grants() {
  static PathGrants* grants = [] {
    auto* g = new PathGrants();
    if (auto dir = app_data_dir()) g->allow_folder(*dir);
    return g;
  }();
  return *grants;
}

}  // namespace tivok::files
