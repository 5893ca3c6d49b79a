#pragma once
// Switching the shortcut back end while the program runs, and the post-processing switch that
// registers or removes the one binding depending on it.
#include <string>
#include <vector>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

struct ImplementationChangeResult {
  bool success = true;
  std::vector<std::string> reset_bindings;  // in the order they were handled
  std::string write_json() const;
};

// Moves every binding from the old back end to the one named by `implementation` ("kelvo_keys"
// or "framework"; anything else means "framework"), resetting those the new one cannot serve.
// The only error: the key monitor cannot start; "framework" is then stored and registered.
fw::Result<ImplementationChangeResult> change_keyboard_implementation_setting(fw::App& app,
                                                                              const std::string& implementation);
std::string get_keyboard_implementation(fw::App& app);
// Stores the switch and registers or unregisters "transcribe_with_post_process" on the active
// back end, ignoring the outcome.
void change_post_process_enabled_setting(fw::App& app, bool enabled);

}  // namespace tivok
