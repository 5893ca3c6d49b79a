/*
 * Replays preset answers and failures and records the keys and texts it accepts, so callers can be
 * run without a real keyboard.
 */
#include "platform/key_synth.h"

namespace platform {

fw::Result<void> FakeKeySynth::key(SynthKey k, KeyDirection direction) {
  Event e{k, direction};
  // A refused event is neither recorded nor passed to on_event.
  if (fail_on && *fail_on == e) return fw::err(fail_message);
  events.push_back(e);
  if (on_event) on_event(e);
  return {};
}

fw::Result<void> FakeKeySynth::text(const std::string& utf8) {
  if (fail_text) return fw::err(fail_message);
  typed.push_back(utf8);
  return {};
}

fw::Result<uint16_t> FakeKeySynth::keycode_for_character(char ch) {
  for (const auto& [c, code] : layout)
    if (c == ch) return code;
  return fw::err("could not map Ctrl+{} in the current keyboard layout", ch);
}

fw::Result<bool> FakeKeySynth::modifiers_down() {
  if (modifier_states.empty()) return false;
  // The last state repeats once the list is used up: with two states, polls 0, 1 and 2 read
  // entries 0, 1 and 1.
  const size_t i = std::min(modifier_polls, modifier_states.size() - 1);
  ++modifier_polls;
  return static_cast<bool>(modifier_states[i]);
}

}  // namespace platform
