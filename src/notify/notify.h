#pragma once
// System notifications worded in the interface language.
#include <string>
#include <string_view>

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

// The weekly recap's placeholders in `language`: each of the counts "words", "days", "minutes" and
// "streak" becomes its counted phrase ("1 word", "3 days"), so every noun agrees with its number.
TextParams recap_body_params(std::string_view language, const TextParams& counts);

// Shows "notify.recap" for the counts of `weekly_recap_check`.
void show_recap_notification(fw::App& app, const TextParams& counts);

}  // namespace tivok
