/*
 * Plays each chord as a list of steps on an engine the caller has already locked; the first key
 * event that fails ends the sequence, and its message becomes the returned error. The chords that
 * click V first resolve its keycode for the current layout. Typing a text is different: it takes
 * the engine's lock itself, so a thread that already holds that lock must not call it.
 */
#include "input/key_chords.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "input/key_synth_handle.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("input");
using platform::KeyDirection;
using platform::SynthKey;
using Name = platform::SynthKey::Name;

// One step of a sequence: a key event, or the chord's hold.
struct Step {
  SynthKey key;
  KeyDirection direction;
  const char* message;  // "{}" takes the engine's error
  // When set, run() sleeps and reads no other field, which is why hold() can leave the message
  // null.
  bool hold = false;
};

Step press(Name n, const char* m) { return {SynthKey::named(n), KeyDirection::Press, m}; }
Step release(Name n, const char* m) { return {SynthKey::named(n), KeyDirection::Release, m}; }
Step hold() { return {{}, KeyDirection::Click, nullptr, true}; }

fw::Result<void> run(platform::KeySynth& engine, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.hold) {
      // In the paste chords this step sits between the click and the first release, so the
      // modifiers stay down 100 ms longer.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto r = engine.key(s.key, s.direction);
    // The format is picked at run time, so the compiler does not check it: a message with a second
    // "{}" would have no argument for it and fmt would throw.
    if (!r) return fw::err(fmt::runtime(s.message), r.error());
  }
  return {};
}

constexpr const char* kPressModifier = "Failed to press modifier key: {}";
constexpr const char* kReleaseModifier = "Failed to release modifier key: {}";
constexpr const char* kPressShift = "Failed to press Shift key: {}";
constexpr const char* kReleaseShift = "Failed to release Shift key: {}";
constexpr const char* kPressReturn = "Failed to press Return key: {}";
constexpr const char* kReleaseReturn = "Failed to release Return key: {}";

}  // namespace

fw::Result<void> send_paste_shortcut(platform::KeySynth& engine) {
  // Resolved before the modifier goes down. The lookup cannot fail, since it falls back to the
  // ANSI key.
  const uint16_t v = resolve_paste_keycode(engine);
  return run(engine, {press(Name::Command, kPressModifier),
                      {SynthKey::raw(v), KeyDirection::Click, "Failed to click V key: {}"},
                      hold(),
                      release(Name::Command, kReleaseModifier)});
}

fw::Result<void> send_shift_insert(platform::KeySynth& engine) {
  return run(engine, {press(Name::Shift, kPressShift),
                      {SynthKey::named(Name::Insert), KeyDirection::Click, "Failed to click Insert key: {}"},
                      hold(),
                      release(Name::Shift, kReleaseShift)});
}

fw::Result<void> send_ctrl_shift_v(platform::KeySynth& engine) {
  const uint16_t v = resolve_paste_keycode(engine);
  // Modifiers are released in the reverse order of their presses: Command, Shift, V, hold, Shift
  // up, Command up.
  return run(engine, {press(Name::Command, kPressModifier), press(Name::Shift, kPressShift),
                      {SynthKey::raw(v), KeyDirection::Click, "Failed to click V key: {}"},
                      hold(),
                      release(Name::Shift, kReleaseShift), release(Name::Command, kReleaseModifier)});
}

fw::Result<void> send_submit_key(platform::KeySynth& engine, AutoSubmitKey key) {
  // These sequences have no hold step. Return is nested inside its modifier, so CtrlEnter sends
  // Control down, Return down, Return up, Control up. A value outside the three cases sends
  // nothing and reports success.
  switch (key) {
    case AutoSubmitKey::Enter:
      return run(engine, {press(Name::Return, kPressReturn), release(Name::Return, kReleaseReturn)});
    case AutoSubmitKey::CtrlEnter:
      return run(engine, {press(Name::Control, "Failed to press Control key: {}"), press(Name::Return, kPressReturn),
                          release(Name::Return, kReleaseReturn),
                          release(Name::Control, "Failed to release Control key: {}")});
    case AutoSubmitKey::CmdEnter:
      return run(engine, {press(Name::Meta, "Failed to press Meta/Cmd key: {}"), press(Name::Return, kPressReturn),
                          release(Name::Return, kReleaseReturn),
                          release(Name::Meta, "Failed to release Meta/Cmd key: {}")});
  }
  return {};
}

fw::Result<void> send_paste_chord(platform::KeySynth& engine, PasteMethod method) {
  switch (method) {
    case PasteMethod::ShiftInsert: return send_shift_insert(engine);
    case PasteMethod::CtrlShiftV: return send_ctrl_shift_v(engine);
    // CtrlV arrives here, but so would Direct, None and ExternalScript: this function does not
    // refuse methods without a chord of their own, so the caller has to sort them out first.
    default: return send_paste_shortcut(engine);
  }
}

fw::Result<void> send_text_directly(fw::App& app, const std::string& text) {
  auto engine = lock_key_synth(app);
  // The lock comes before the check for an empty text, so an empty text still reports a missing or
  // unavailable engine.
  if (!engine) return fw::err(engine.error());
  if (text.empty()) return {};
  auto r = (*engine)->text(text);
  if (!r) return fw::err("Failed to send text directly: {}", r.error());
  return {};
}

fw::Result<uint16_t> keycode_for_character(platform::KeySynth& engine, char ch) {
  return engine.keycode_for_character(ch);
}

uint16_t resolve_paste_keycode(platform::KeySynth& engine) {
  auto code = keycode_for_character(engine, 'v');
  if (code) {
    fw::log::debug(kLog, "Resolved Ctrl+V for the active layout to keycode {}", *code);
    return *code;
  }
  // A layout without a usable v is no error for the caller: the engine's fixed V position is used
  // and the reason is only logged.
  const uint16_t fallback = engine.ansi_v_keycode();
  fw::log::warn(kLog, "Could not resolve Ctrl+V for the active layout ({}); using ANSI V keycode {}", code.error(),
                fallback);
  return fallback;
}

const char* paste_method_display_name(PasteMethod method) {
  switch (method) {
    case PasteMethod::CtrlV: return "CtrlV";
    case PasteMethod::Direct: return "Direct";
    case PasteMethod::None: return "None";
    case PasteMethod::ShiftInsert: return "ShiftInsert";
    case PasteMethod::CtrlShiftV: return "CtrlShiftV";
    case PasteMethod::ExternalScript: return "ExternalScript";
  }
  return "";
}

}  // namespace tivok
