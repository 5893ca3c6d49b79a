#pragma once
// System notifications worded in the interface language.
#include <string>

#include "notify/translate.h"

namespace fw {
class App;
}

namespace tivok {

// Shows the texts at `key` + ".title" and `key` + ".body" in the settings' `app_language`; a
// failure to show is logged, never returned.
void show_notification(fw::App& app, const std::string& key, const TextParams& params = {});

// The outcome of an edit by voice: "noSelection", "unchanged", "modelMissing", "tooLong",
// "notInstruction" or "failed".
void show_command_notification(fw::App& app, const std::string& kind);

}  // namespace tivok
