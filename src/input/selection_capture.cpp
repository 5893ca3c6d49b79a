/*
 * Reads the selection by way of the clipboard: it saves the contents, writes a marker, sends the
 * copy chord, polls until the text is no longer the marker, then restores and replies. The marker
 * makes a finished copy visible even when the selection equals the old clipboard text.
 */
#include "input/selection_capture.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "fw/app.h"
#include "clipboard_snapshot.h"
#include "input/key_chords.h"
#include "input/key_synth_handle.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("input");
using namespace std::chrono_literals;

fw::Result<void> send_copy_chord(fw::App& app) {
  // The lock lasts until the function returns, so no other user of the engine can slip keys
  // between the press and the release.
  auto engine = lock_key_synth(app);
  if (!engine) return fw::err(engine.error());
  platform::KeySynth& e = **engine;
  auto code = keycode_for_character(e, 'c');
  uint16_t c = 0;
  if (code) {
    c = *code;
  } else {
    c = e.ansi_c_keycode();
    fw::log::warn(kLog, "Could not resolve Ctrl+C for the active layout ({}); using ANSI C keycode {}", code.error(), c);
  }
  using platform::KeyDirection;
  using platform::SynthKey;
  if (auto r = e.key(SynthKey::named(SynthKey::Name::Command), KeyDirection::Press); !r)
    return fw::err("Failed to press modifier key: {}", r.error());
  if (auto r = e.key(SynthKey::raw(c), KeyDirection::Click); !r) return fw::err("Failed to click C key: {}", r.error());
  std::this_thread::sleep_for(30ms);
  if (auto r = e.key(SynthKey::named(SynthKey::Name::Command), KeyDirection::Release); !r)
    return fw::err("Failed to release modifier key: {}", r.error());
  return {};
}

}  // namespace

std::string selection_marker() { return "\u200btivok-sel-" + std::to_string(getpid()); }

void capture_selected_text(fw::App& app, std::function<void(std::optional<std::string>)> reply) {
  // A run without a display has no clipboard: there is no selection to read.
  auto board = app.try_state<fw::Clipboard>();
  if (!board) {
    fw::log::warn(kLog, "No clipboard in this run: the selection cannot be read");
    return reply(std::nullopt);
  }
  // Modifiers still held by the user would combine with the copy chord and make it a different
  // shortcut.
  wait_for_modifiers_released(app);
  fw::Clipboard& clipboard = *board;
  const ClipboardSnapshot saved = take_clipboard_snapshot(clipboard);
  const std::string marker = selection_marker();
  if (!clipboard.write_text(marker)) return reply(std::nullopt);

  std::optional<std::string> result;
  if (send_copy_chord(app)) {
    // Twelve polls of 25 ms give the application 300 ms to answer; if the marker is still there
    // after that, the result stays empty.
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(25ms);
      auto text = clipboard.read_text();
      if (text && *text != marker) {
        // The first changed text decides: invalid UTF-8 or mere white space counts as no
        // selection, and polling stops either way.
        if (fw::is_valid_utf8(*text) && !fw::trim_unicode_space(*text).empty()) result = std::move(*text);
        break;
      }
    }
  }
  // Runs whether or not the chord succeeded, and before the reply, so the callback does not run
  // with the marker still waiting to be replaced.
  restore_clipboard_snapshot(clipboard, saved);
  reply(std::move(result));
}

}  // namespace tivok
