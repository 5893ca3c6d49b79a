#include "fw/clipboard.h"

#include "base/log.h"
#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
using plugins_detail::ServicePlugin;

Result<std::string> Clipboard::read_image() const {
  auto item = board_->read_target("image/png");
  if (!item) return Err{item.error()};
  return std::move(item->data);
}

Result<void> Clipboard::write_image(const std::string& png) const {
  return board_->write_items({{"image/png", "image/png", 8, png}});
}

std::unique_ptr<Plugin> make_clipboard_plugin(bool display) {
  return std::make_unique<ServicePlugin>(
      "clipboard",
      [](App& app) -> Result<void> {
        auto board = platform::make_session_pasteboard();
        if (board) {
          app.manage(std::make_shared<Clipboard>(std::move(board).value()));
          return {};
        }
        // No clipboard of the desktop reachable: the clipboard stays in the process.
        log::warn("fw::clipboard", "No desktop clipboard ({}); copies stay inside the application", board.error());
        app.manage(std::make_shared<Clipboard>(std::make_shared<platform::FakePasteboard>()));
        return {};
      },
      display);
}

}  // namespace fw
