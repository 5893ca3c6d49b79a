#pragma once
// Registers the application with the desktop: one desktop entry in the user's applications folder
// that is both the launcher in the application menu (with the application's icon, installed into
// the user's icon theme folder) and the handler of "tivok://" links, made the default in
// mimeapps.list.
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
// The icon the entry names: hicolor/scalable/apps/app.tivok.derizur.svg below data_home/icons.
std::filesystem::path application_icon_file(const UrlSchemeFolders& folders);

// Writes the icon, the entry (Exec is `exe` with the link) and the default; other defaults in
// mimeapps.list stay as they are. Written again only when something differs.
fw::Result<void> register_url_scheme(const UrlSchemeFolders& folders, const std::filesystem::path& exe);

}  // namespace tivok
