#include "shell/page_file_read.h"

#include <fstream>
#include <iterator>

namespace tivok {

namespace fs = std::filesystem;

fw::Result<nlohmann::json> read_page_file(const PermissionTable& table, const ScopeFolders& folders,
                                          std::string_view window, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return fw::err("missing path");
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(args["path"].get<std::string>()), ec);
  if (ec) return fw::err("{}", ec.message());
  FW_TRY(table.check({"fs:read_file", window, true, resolved.string(), std::nullopt}, folders));
  if (!fs::is_regular_file(resolved, ec)) return fw::err("not a file");
  const uintmax_t size = fs::file_size(resolved, ec);
  if (ec) return fw::err("{}", ec.message());
  if (size > kPageFileReadMax) return fw::err("too-large");
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return fw::err("cannot open the file");
  nlohmann::json bytes = nlohmann::json::array();
  for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it)
    bytes.push_back(static_cast<unsigned char>(*it));
  return bytes;
}

void register_page_file_read(fw::App& app, const PermissionTable& table, ScopeFolders folders) {
  app.platform_ops().add("fs:read_file", [&table, folders](fw::App&, const fw::Invocation& inv) {
    return read_page_file(table, folders, inv.window, inv.args);
  });
}

}  // namespace tivok
