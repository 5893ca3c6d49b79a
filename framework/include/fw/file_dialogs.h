#pragma once
// The pages' file pickers ("plugin:dialog|open", "plugin:dialog|save") and the paths of files
// dropped on a window.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fw/commands.h"

namespace fw {

class App;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;  // save: the proposed file name or path
  bool multiple = false;
  bool directory = false;
};

// The request as the pages send it: {title, filters: [{name, extensions}], defaultPath, multiple,
// directory}; unknown members are ignored, a malformed one is an error.
Result<FileDialogRequest> parse_file_dialog_request(const json& args);

// Where a save dialog opens and the name it proposes: the folder of `default_path` when it names
// one, else the folder the last save went to, else `documents` (when it exists), else `home`.
struct SaveTarget {
  std::string folder;
  std::string name;
};
SaveTarget save_dialog_target(const std::string& default_path, const std::string& last_folder,
                              const std::string& documents, const std::string& home);

// The local paths of the file URIs in a text/uri-list; comments, other schemes and remote hosts
// are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Registers "dialog:open" and "dialog:save" on the GTK windows; they answer the chosen path (a
// list of paths for a multiple open), or null when the picker was cancelled. `chosen` sees every
// path the user picked before the page does.
void register_file_dialog_operations(App& app, std::function<void(const std::string&)> chosen);

}  // namespace fw
