#pragma once
// The paths the user picked in a native file dialog or dropped on a window during this run. The
// file commands reach only these and the application's own folders, so a page cannot name any
// file. Paths are compared by where they really lead: every link on the way is resolved, so a
// link inside an allowed folder cannot lead out of it.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/result.h"

namespace tivok::files {

// A path to write: its folder with every link resolved and its last name as it stands.
struct WriteTarget {
  std::filesystem::path folder;
  std::string name;
  // The file itself was handed out (a save dialog's answer), so an existing one may be replaced;
  // inside an allowed folder only a new file is created.
  bool chosen = false;
};

class PathGrants {
 public:
  // Called with each path a native dialog answered.
  void grant(const std::filesystem::path& path);
  // Called with each path a drop delivered: only a file that is there now, for reading, where it
  // leads now; a name that leads nowhere grants nothing, and nothing is granted for writing.
  void grant_dropped(const std::filesystem::path& path);
  void allow_folder(const std::filesystem::path& folder);

  // Reading: the real path (the last link followed too) when it is a granted file or lies inside
  // an allowed folder. "path not chosen by the user: {}" otherwise; the system's text when a
  // granted path cannot be resolved.
  fw::Result<std::filesystem::path> readable(const std::filesystem::path& path) const;
  // Writing: where the write goes; a link at the last name is the target itself, never followed.
  fw::Result<WriteTarget> writable(const std::filesystem::path& path) const;
  bool allowed(const std::filesystem::path& path) const { return readable(path).ok(); }

 private:
  bool inside_folder(const std::filesystem::path& real) const;

  mutable std::mutex mu_;
  std::set<std::filesystem::path> read_files_, write_files_, unresolved_;
  std::set<std::filesystem::path> folders_;
};

// The process-wide grants; the application's data folder is allowed from the start.
PathGrants& path_grants();

}  // namespace tivok::files
