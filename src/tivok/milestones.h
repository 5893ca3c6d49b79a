#pragma once
// Milestones: a first entry, word counts, day streaks and hours saved, each reached once,
// celebrated by the interface and announced by an event and a notification.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tivok/state.h"
#include "tivok/stats.h"

namespace fw {
class App;
}

namespace tivok {

class TivokManager;

enum class MilestoneKind { Words, Streak, Saved };

struct Milestone {
  const char* id;
  MilestoneKind kind;
  uint32_t target;
};

extern const std::array<Milestone, 14> MILESTONES;

struct AchievementView {
  std::string id;
  MilestoneKind kind;
  uint32_t target = 0;
  uint32_t progress = 0;
  std::optional<int64_t> unlocked_at;
};

// The value of `kind` in the view.
uint32_t milestone_value(MilestoneKind kind, const StatsView& view);
// One row per milestone, in catalogue order.
std::vector<AchievementView> achievement_views(const StatsView& view, const AchievementState& state);
nlohmann::ordered_json to_json(const std::vector<AchievementView>& rows);

// Stores the milestones the view reaches that were not reached before (at `now`, Unix seconds),
// queues them for celebration and saves; answers their ids in catalogue order.
std::vector<std::string> unlock_reached(TivokManager& manager, int64_t now);

// The milestone step after a dictation: unlocks, emits "tivok-milestones" and, when allowed,
// shows the notification of the last milestone reached.
void unlock_milestones(fw::App& app);

}  // namespace tivok
