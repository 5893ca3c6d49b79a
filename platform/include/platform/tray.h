#pragma once
// The tray icon of the desktop: an image, a menu of plain, check and submenu items with text ids,
// a tooltip and visibility. On Linux a StatusNotifierItem with its menu over D-Bus (ayatana
// appindicator); a fake records every call for tests. Every call but the constructor runs on the
// main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// RGBA pixels, rows top to bottom, 4 bytes a pixel.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const TrayImage&) const = default;
};

// Decodes a PNG (or any image the system's loader reads) into RGBA.
fw::Result<TrayImage> decode_image_file(const std::string& path);

struct TrayMenuItem {
  enum class Kind { Plain, Check, Submenu, Separator };
  Kind kind = Kind::Plain;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;  // "Cmd+Q"; left off where the platform cannot show it
  std::vector<TrayMenuItem> children;      // submenu items
  bool operator==(const TrayMenuItem&) const = default;

  static TrayMenuItem separator() { return TrayMenuItem{Kind::Separator, {}, {}, true, false, {}, {}}; }
};
using TrayMenu = std::vector<TrayMenuItem>;

class Tray {
 public:
  virtual ~Tray() = default;
  // `template_image`: drawn in the panel's own colours where the platform has that notion.
  virtual fw::Result<void> set_icon(const TrayImage& image, bool template_image) = 0;
  virtual fw::Result<void> set_menu(const TrayMenu& menu) = 0;
  virtual fw::Result<void> set_tooltip(const std::string& text) = 0;
  virtual fw::Result<void> set_visible(bool visible) = 0;
};

// Called on the main thread with the id of the chosen item.
using TrayMenuHandler = std::function<void(const std::string& id)>;

// The appindicator tray with `id` (its D-Bus object is /org/ayatana/NotificationItem/<id>). Needs
// the GTK main loop.
fw::Result<std::unique_ptr<Tray>> make_linux_tray(const std::string& id, const std::string& title,
                                                 const TrayImage& first_image, TrayMenuHandler on_item);

// Records every call; `fail_next` makes the next call of that name fail with the given text.
class FakeTray final : public Tray {
 public:
  struct Call {
    std::string name;  // "set_icon", "set_menu", "set_tooltip", "set_visible"
    std::string detail;
  };
  fw::Result<void> set_icon(const TrayImage& image, bool template_image) override;
  fw::Result<void> set_menu(const TrayMenu& menu) override;
  fw::Result<void> set_tooltip(const std::string& text) override;
  fw::Result<void> set_visible(bool visible) override;

  void fail_next(const std::string& call, std::string error);
  std::vector<Call> calls() const;
  std::optional<TrayMenu> menu() const;
  std::optional<TrayImage> icon() const;
  bool icon_is_template() const;
  std::string tooltip() const;
  bool visible() const;

 private:
  fw::Result<void> record(const std::string& name, const std::string& detail);
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::optional<TrayMenu> menu_;
  std::optional<TrayImage> icon_;
  bool template_ = false;
  std::string tooltip_;
  bool visible_ = true;
};

}  // namespace platform
