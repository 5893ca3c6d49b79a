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

// `window` is the calling window: it holds the keyboard while the capture runs.
fw::Result<void> start_kelvo_keys_recording(fw::App& app, const std::string& binding_id,
                                            const std::string& window = "main");
fw::Result<void> stop_kelvo_keys_recording(fw::App& app);

// The page's own capture (the framework back end): the shortcuts are suspended and `window`
// holds the keyboard until it is resumed.
void suspend_for_page_capture(fw::App& app, const std::string& window);
void resume_after_page_capture(fw::App& app);

}  // namespace tivok
