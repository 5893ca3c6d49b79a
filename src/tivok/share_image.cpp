/*
 * Takes the bytes of a PNG card and either saves them to the Downloads folder or puts the picture
 * on the clipboard. Both ways start with a structural check of the whole file, so damaged or
 * cut-off input is refused before anything is written. Saving stores the bytes as given, while the
 * clipboard gets a freshly encoded image.
 */
#include "tivok/share_image.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fw/app.h"
#include "fw/clipboard.h"
#include "platform/file_manager.h"
#include "platform/image.h"
#include "tivok/files/export.h"
#include "tivok/files/safe_file.h"
#include "tivok/stats.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

// The casts to uint8_t keep bytes of 0x80 and above from being sign-extended. The caller makes
// sure that four bytes are there from `at`.
uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// A whole PNG file: the signature, IHDR first, every chunk's CRC right, image data, IEND last
// with nothing after it.
bool complete_png(const std::string& bytes) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 8 || bytes.compare(0, 8, kSignature, 8) != 0) return false;
  size_t at = 8;
  bool first = true, data = false;
  // Twelve bytes are the smallest chunk: length, type and CRC with no data.
  while (bytes.size() - at >= 12) {
    const uint32_t length = be32(bytes, at);
    // Compared by subtraction, which cannot wrap because the loop has ensured twelve bytes. An
    // IHDR at 8 with length 13 has its CRC at 29, and the next chunk starts at 33.
    if (length > 0x7fffffffu || length > bytes.size() - at - 12) return false;
    const std::string_view type(bytes.data() + at + 4, 4);
    const std::string_view body(bytes.data() + at + 4, length + 4);  // the type and the data
    if (files::crc32(body) != be32(bytes, at + 8 + length)) return false;
    // One test for two rules: the first chunk must be IHDR, and no later one may be.
    if (first != (type == "IHDR")) return false;
    if (first && length != 13) return false;
    first = false;
    at += 12 + length;
    if (type == "IDAT") data = true;
    if (type == "IEND") return length == 0 && data && at == bytes.size();
  }
  return false;
}

fw::Result<fs::path> downloads_folder() {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  if (!home || !*home || !fs::is_directory(fs::path(home) / "Downloads", ec)) return fw::err("Downloads folder not found");
  return fs::path(home) / "Downloads";
}

fw::Result<std::string> save_card(const std::string& png) {
  FW_TRY_ASSIGN(fs::path folder, downloads_folder());
  const std::string name = "Tivok-Derizur-" + format_day(local_today()) + ".png";
  const fs::path path = folder / name;
  // A card saved earlier today is replaced; a link at the name is replaced too, never followed.
  FW_TRY(files::replace_file(folder, name, png));
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // Showing the file is an extra: if its path cannot be resolved, the save still succeeds.
  if (!ec) platform::reveal_in_file_manager(canonical);
  return path.string();
}

}  // namespace

fw::Result<std::optional<std::string>> share_image(fw::App& app, const std::string& png, bool save) {
  if (!complete_png(png)) return fw::err("not a PNG");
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
