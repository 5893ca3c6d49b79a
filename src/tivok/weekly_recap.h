#pragma once
// The weekly recap: once per Monday-based week, a notification summing up the previous week.
#include <cstdint>
#include <memory>
#include <optional>

#include "notify/translate.h"

namespace fw {
class App;
}

namespace tivok {

class TivokManager;

// Minutes of typing saved: words at the typing speed (40 when unset, none at 0) minus the time
// spoken, never negative, rounded half away from zero.
uint32_t recap_minutes(uint32_t words, uint64_t speaking_ms, std::optional<uint32_t> typing_wpm);

// One check: when the recap is on and this week was not handled yet, marks it handled and
// answers the placeholders of the previous week's recap (nothing for a week without words).
// Saves the state on every check.
std::optional<TextParams> weekly_recap_check(TivokManager& manager);

// Checks now and every six hours for the rest of the process, showing "notify.recap" when due.
void spawn_weekly_recap(fw::App& app, std::shared_ptr<TivokManager> manager);

}  // namespace tivok
