#include "tivok/share_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fw/app.h"
#include "fw/clipboard.h"
#include "platform/file_manager.h"
#include "platform/image.h"
#include "tivok/stats.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

bool has_png_signature(const std::string& bytes) {
  return bytes.size() >= 8 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

fw::Result<fs::path> downloads_folder() {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  if (!home || !*home || !fs::is_directory(fs::path(home) / "Downloads", ec)) return fw::err("Downloads folder not found");
  return fs::path(home) / "Downloads";
}

fw::Result<std::string> save_card(const std::string& png) {
  FW_TRY_ASSIGN(fs::path folder, downloads_folder());
  const fs::path path = folder / ("Tivok-Derizur-" + format_day(local_today()) + ".png");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fw::err("{}", std::strerror(errno));
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) return fw::err("{}", std::strerror(errno));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec) platform::reveal_in_file_manager(canonical);
  return path.string();
}

}  // namespace

fw::Result<std::optional<std::string>> share_image(fw::App& app, const std::string& png, bool save) {
  if (!has_png_signature(png)) return fw::err("not a PNG");
  if (save) {
    FW_TRY_ASSIGN(std::string path, save_card(png));
    return std::optional<std::string>(std::move(path));
  }
  FW_TRY_ASSIGN(platform::RgbaImage image, platform::decode_image(png));
  FW_TRY_ASSIGN(std::string normalised, platform::encode_png(image));
  auto clipboard = app.try_state<fw::Clipboard>();
  if (!clipboard) return fw::err("the clipboard is not available");
  FW_TRY(clipboard->write_image(normalised));
  return std::optional<std::string>();
}

}  // namespace tivok
