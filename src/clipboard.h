#pragma once
// The paste engine: puts a finished text into the focused application by the user's paste method.
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

using PasteDone = std::function<void(fw::Result<void>)>;

// Runs on the main thread and blocks it for the chord, typing and delays. The external script is
// waited for off the main thread: the call returns once the script has started, and
// `script_done` gets the outcome (after the submit key and clipboard copy) on the main thread;
// without it a failure is logged.
fw::Result<void> paste_text(std::string text, fw::App& app, PasteDone script_done = {});
// The same with every outcome going to `then` on the main thread: at once, or once the external
// script has ended.
void paste_text_then(std::string text, fw::App& app, PasteDone then);

// Writes `text` as the clipboard's plain text.
fw::Result<void> write_clipboard_text(fw::App& app, const std::string& text);

// The time an external script may run (tests shorten it).
void set_external_script_time_limit(std::chrono::milliseconds limit);

}  // namespace tivok
