#pragma once
// The text selected in the focused application, copied the way a user would (Ctrl+C) and read
// from the clipboard, which is put back afterwards.
#include <functional>
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace tivok {

// On the main thread; blocks it for up to about a second. `reply` gets exactly one value: the
// selected text, or nothing when there is none or the copy failed.
void capture_selected_text(fw::App& app, std::function<void(std::optional<std::string>)> reply);

// The marker put on the clipboard before the copy: U+200B, "tivok-sel-" and the process id.
std::string selection_marker();

}  // namespace tivok
