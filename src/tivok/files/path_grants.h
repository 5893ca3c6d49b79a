#pragma once
// The paths the user picked in a native file dialog during this run. The text-file and export
// commands reach only these and the application's own folders, so a page cannot name any file.
#include <filesystem>
#include <mutex>
#include <set>

namespace tivok::files {

class PathGrants {
 public:
  // Called with each path a native dialog answered.
  void grant(const std::filesystem::path& path);
  // A granted path, or one inside an allowed folder.
  bool allowed(const std::filesystem::path& path) const;
  void allow_folder(const std::filesystem::path& folder);

 private:
  mutable std::mutex mu_;
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> folders_;
};

// The process-wide grants; the application's data folder is allowed from the start.
PathGrants& path_grants();

}  // namespace tivok::files
