#include "tivok/files/path_grants.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "settings/data_dir.h"

namespace tivok::files {
namespace {

namespace fs = std::filesystem;

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  auto out = fs::absolute(p, ec);
  return ec ? fs::path() : out;
}

// Every link resolved, the last one too.
fw::Result<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return fw::err("{}", std::strerror(errno));
  return fs::path(buf);
}

// The folder resolved, the last name kept: what a write would replace.
fw::Result<WriteTarget> real_folder_and_name(const fs::path& p) {
  const fs::path abs = absolute_of(p);
  const std::string name = abs.filename().string();
  if (abs.empty() || name.empty() || name == "." || name == "..") return fw::err("{}", std::strerror(EISDIR));
  FW_TRY_ASSIGN(fs::path folder, real_path(abs.parent_path()));
  return WriteTarget{std::move(folder), name, false};
}

fw::Err not_chosen(const fs::path& path) { return fw::err("path not chosen by the user: {}", path.string()); }

}  // namespace

void PathGrants::grant(const fs::path& path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  // Read where it leads; written as it is named (a link there is replaced, not followed).
  if (auto real = real_path(path)) read_files_.insert(*real);
  if (auto target = real_folder_and_name(path)) write_files_.insert(target->folder / target->name);
  // A path that does not resolve is also kept as given, so its use fails with the system's reason.
  else if (auto abs = absolute_of(path); !abs.empty()) unresolved_.insert(abs);
}

void PathGrants::grant_dropped(const fs::path& path) {
  if (path.empty()) return;
  auto real = real_path(path);
  std::error_code ec;
  if (!real || !fs::is_regular_file(*real, ec)) return;
  std::lock_guard lock(mu_);
  read_files_.insert(*real);
}

void PathGrants::allow_folder(const fs::path& folder) {
  auto abs = absolute_of(folder);
  if (abs.empty()) return;
  std::lock_guard lock(mu_);
  folders_.insert(std::move(abs));
}

bool PathGrants::inside_folder(const fs::path& real) const {
  for (const auto& folder : folders_) {
    // Resolved at each use: the folder may be made, or be reached through a link, after it was allowed.
    auto root = real_path(folder);
    if (!root) continue;
    const auto rel = real.lexically_relative(*root);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

fw::Result<fs::path> PathGrants::readable(const fs::path& path) const {
  if (path.empty()) return not_chosen(path);
  std::lock_guard lock(mu_);
  auto real = real_path(path);
  if (real) {
    if (read_files_.count(*real) || write_files_.count(*real) || inside_folder(*real)) return real;
    return not_chosen(path);
  }
  // Missing, or a link to nowhere: the system's reason only for a path that was handed out.
  const auto target = real_folder_and_name(path);
  const bool known = unresolved_.count(absolute_of(path)) ||
                     (target && (write_files_.count(target->folder / target->name) ||
                                 inside_folder(target->folder / target->name)));
  if (known) return real;
  return not_chosen(path);
}

fw::Result<WriteTarget> PathGrants::writable(const fs::path& path) const {
  if (path.empty()) return not_chosen(path);
  std::lock_guard lock(mu_);
  auto target = real_folder_and_name(path);
  if (!target) {
    if (unresolved_.count(absolute_of(path))) return target;
    return not_chosen(path);
  }
  const fs::path full = target->folder / target->name;
  if (write_files_.count(full)) {
    target->chosen = true;
    return target;
  }
  if (inside_folder(full)) return target;
  return not_chosen(path);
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
