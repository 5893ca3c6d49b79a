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

// The managed clipboard; its absence is a programming error that ends the process.
fw::Clipboard& clipboard_of(fw::App& app);

}  // namespace tivok
