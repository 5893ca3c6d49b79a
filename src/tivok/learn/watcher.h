#pragma once
// Watching the field a dictation was pasted into for a correction the user makes by hand, and
// turning a stable correction into a dictionary suggestion.
#include <chrono>
#include <functional>
#include <string>

#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

struct WatchTiming {
  std::chrono::milliseconds first_wait{900};
  std::chrono::milliseconds interval{1200};
  std::chrono::seconds limit{44};
  // Tests drive time themselves.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Whether a paste starts a watcher: learning is on and the text has at least two words.
bool should_watch_paste(const AppSettings& settings, const std::string& pasted);
// Starts `watch_for_corrections` on a detached thread.
void spawn_correction_watcher(fw::App& app, std::string pasted);
// The watcher's thread body: reads the focused text field until the same correction shows in two
// readings in a row, the field cannot be read, or the time is up.
void watch_for_corrections(fw::App& app, const std::string& pasted, const WatchTiming& timing = {});

// Stores a suggestion unless it is known already, tells the interface, and notifies once a day.
void suggest_correction(fw::App& app, const LearnSuggestion& suggestion);
// The user's answer: "declined", "gone", "added" (custom word) or "exact" (replacement).
std::string answer_learn_suggestion(fw::App& app, const std::string& wanted, bool add);

}  // namespace tivok
