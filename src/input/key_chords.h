#pragma once
// The key sequences of pasting: the three paste chords, the submit keys, typing a text, and the
// layout lookup of the key that types a letter under the paste modifier.
#include <string>

#include "base/result.h"
#include "platform/key_synth.h"
#include "settings/enums.h"

namespace fw {
class App;
}

namespace tivok {

// The chord senders take the engine locked by their caller.
fw::Result<void> send_paste_shortcut(platform::KeySynth& engine);
fw::Result<void> send_shift_insert(platform::KeySynth& engine);
fw::Result<void> send_ctrl_shift_v(platform::KeySynth& engine);
fw::Result<void> send_submit_key(platform::KeySynth& engine, AutoSubmitKey key);
// The chord of a clipboard paste method (ctrl_v, shift_insert, ctrl_shift_v).
fw::Result<void> send_paste_chord(platform::KeySynth& engine, PasteMethod method);

// Locks the managed engine and types `text`; an empty text types nothing.
fw::Result<void> send_text_directly(fw::App& app, const std::string& text);

// The key that types `ch` with the paste modifier held in the current layout.
fw::Result<uint16_t> keycode_for_character(platform::KeySynth& engine, char ch);
// That key for v, or the ANSI V key when the layout has none.
uint16_t resolve_paste_keycode(platform::KeySynth& engine);

// The display name of a paste method ("CtrlV", ...).
const char* paste_method_display_name(PasteMethod method);

}  // namespace tivok
