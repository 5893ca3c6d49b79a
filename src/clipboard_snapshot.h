#pragma once
// What was on the clipboard before a paste or a selection capture wrote to it: every target the
// owner offered, so files, rich text and images come back as they were.
#include <string>

#include "fw/clipboard.h"
#include "platform/pasteboard.h"

namespace fw {
class App;
}

namespace tivok {

// Content beyond this is not kept (the targets that would cross it are left out).
inline constexpr size_t kSnapshotMaxBytes = size_t{64} << 20;

struct ClipboardSnapshot {
  platform::ClipContent items;
  // Nothing worth restoring: no target, or only empty ones.
  bool empty() const;
  // An image without any non-empty text.
  bool is_image() const;
};

ClipboardSnapshot take_clipboard_snapshot(fw::Clipboard& clipboard);
// Puts the snapshot back (an empty one clears the clipboard); errors are dropped.
void restore_clipboard_snapshot(fw::Clipboard& clipboard, const ClipboardSnapshot& snapshot);
// The same for any selection.
ClipboardSnapshot take_snapshot(platform::Pasteboard& board);
void restore_snapshot(platform::Pasteboard& board, const ClipboardSnapshot& snapshot);

// The managed clipboard; its absence is a programming error that ends the process.
fw::Clipboard& clipboard_of(fw::App& app);

// The PRIMARY selection, managed beside the clipboard once a paste needs it.
struct PrimarySelection {
  std::shared_ptr<platform::Pasteboard> board;  // none: the display has no X11 selections
};
// Made on first use (on the X display of $DISPLAY); nothing when it cannot be had.
platform::Pasteboard* primary_selection(fw::App& app);

}  // namespace tivok
