#include "clipboard_snapshot.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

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

ClipboardSnapshot take_snapshot(platform::Pasteboard& board) {
  auto all = board.read_all(kSnapshotMaxBytes);
  if (!all) return {};
  return ClipboardSnapshot{std::move(all).value()};
}

void restore_snapshot(platform::Pasteboard& board, const ClipboardSnapshot& snapshot) {
  if (snapshot.empty()) {
    (void)board.clear();
    return;
  }
  (void)board.write_items(snapshot.items);
}

ClipboardSnapshot take_clipboard_snapshot(fw::Clipboard& clipboard) { return take_snapshot(clipboard.board()); }

void restore_clipboard_snapshot(fw::Clipboard& clipboard, const ClipboardSnapshot& snapshot) {
  if (!snapshot.empty() && snapshot.is_image()) fw::log::info(kLog, "Restoring image to clipboard");
  restore_snapshot(clipboard.board(), snapshot);
}

platform::Pasteboard* primary_selection(fw::App& app) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto managed = app.try_state<PrimarySelection>()) return managed->board.get();
  auto board = platform::make_session_pasteboard(platform::Selection::Primary);
  if (!board) fw::log::warn(kLog, "No primary selection to paste from: {}", board.error());
  auto state = std::make_shared<PrimarySelection>();
  if (board) state->board = std::move(board).value();
  app.manage(state);
  return state->board.get();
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
