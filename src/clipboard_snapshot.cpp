#include "clipboard_snapshot.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("clipboard");
}

bool ClipboardSnapshot::empty() const {
  return std::all_of(items.begin(), items.end(), [](const platform::ClipItem& i) { return i.data.empty(); });
}

bool ClipboardSnapshot::is_image() const {
  const bool text = std::any_of(items.begin(), items.end(), [](const platform::ClipItem& i) {
    return platform::is_text_target(i.target) && !i.data.empty();
  });
  const bool image = std::any_of(items.begin(), items.end(), [](const platform::ClipItem& i) {
    return platform::is_image_target(i.target) && !i.data.empty();
  });
  return image && !text;
}

ClipboardSnapshot take_clipboard_snapshot(fw::Clipboard& clipboard) {
  auto all = clipboard.board().read_all(kSnapshotMaxBytes);
  if (!all) return {};
  return ClipboardSnapshot{std::move(all).value()};
}

void restore_clipboard_snapshot(fw::Clipboard& clipboard, const ClipboardSnapshot& snapshot) {
  if (snapshot.empty()) {
    (void)clipboard.clear();
    return;
  }
  if (snapshot.is_image()) fw::log::info(kLog, "Restoring image to clipboard");
  (void)clipboard.board().write_items(snapshot.items);
}

fw::Clipboard& clipboard_of(fw::App& app) {
  auto c = app.try_state<fw::Clipboard>();
  if (!c) {
    fw::log::error(kLog, "the clipboard plugin is not managed");
    std::abort();
  }
  return *c;
}

}  // namespace tivok
