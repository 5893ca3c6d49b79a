#pragma once
// Registers the application as the desktop's handler of "tivok://" links: a desktop entry for
// x-scheme-handler/tivok in the user's applications folder, made the default in mimeapps.list.
#include <filesystem>

#include "base/result.h"

namespace tivok {

struct UrlSchemeFolders {
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
};
UrlSchemeFolders url_scheme_folders_for_user();

// The entry's file name: "app.tivok.derizur.desktop".
std::filesystem::path url_handler_entry(const UrlSchemeFolders& folders);

// Writes the entry (Exec is `exe` with the link) and the default; other defaults in mimeapps.list
// stay as they are. Written again only when something differs.
fw::Result<void> register_url_scheme(const UrlSchemeFolders& folders, const std::filesystem::path& exe);

}  // namespace tivok
