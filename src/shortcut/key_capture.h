#pragma once
// Key capture for the shortcut editor: while it runs the shortcuts are suspended and every key,
// modifier and button event goes to the interface as "kelvo-keys-event".
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "kelvo_keys/keyboard_listener.h"

namespace fw {
class App;
}

namespace tivok {

// The event's payload: modifiers (families), key, is_key_down, hotkey_string, in that order.
nlohmann::ordered_json kelvo_keys_event_json(const kelvo::KeyboardEvent& event);

fw::Result<void> start_kelvo_keys_recording(fw::App& app, const std::string& binding_id);
fw::Result<void> stop_kelvo_keys_recording(fw::App& app);

}  // namespace tivok
