/*
 * Compares the statistics with a fixed catalogue of targets and records which ones have been
 * reached. After a dictation, one snapshot of the statistics is tested against the catalogue,
 * newly reached ids are stored in the product state with a time and queued as pending, and then an
 * event and possibly a notification go out. The rows for the interface are built separately from
 * the same catalogue and the stored unlocks, without changing either.
 */
#include "tivok/milestones.h"

#include <algorithm>
#include <chrono>

#include "fw/app.h"
#include "notify/notify.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

const char* kind_name(MilestoneKind kind) {
  switch (kind) {
    case MilestoneKind::Words: return "words";
    case MilestoneKind::Streak: return "streak";
    case MilestoneKind::Saved: return "saved";
  }
  return "words";
}

}  // namespace

// The ids are stored in the state file and matched by text, so a renamed one would count as new
// and be unlocked again. Targets of the Saved kind are minutes: 600 is ten hours.
const std::array<Milestone, 14> MILESTONES = {{
    {"first_entry", MilestoneKind::Words, 1},
    {"words_1k", MilestoneKind::Words, 1000},
    {"words_10k", MilestoneKind::Words, 10000},
    {"words_50k", MilestoneKind::Words, 50000},
    {"words_100k", MilestoneKind::Words, 100000},
    {"words_250k", MilestoneKind::Words, 250000},
    {"words_625k", MilestoneKind::Words, 625000},
    {"words_tivok", MilestoneKind::Words, 1250000},
    {"streak_7", MilestoneKind::Streak, 7},
    {"streak_30", MilestoneKind::Streak, 30},
    {"streak_100", MilestoneKind::Streak, 100},
    {"saved_1h", MilestoneKind::Saved, 60},
    {"saved_10h", MilestoneKind::Saved, 600},
    {"saved_40h", MilestoneKind::Saved, 2400},
}};

uint32_t milestone_value(MilestoneKind kind, const StatsView& view) {
  switch (kind) {
    case MilestoneKind::Words: return view.total_words;
    case MilestoneKind::Streak: return view.streak.days;
    case MilestoneKind::Saved: return view.time_saved_minutes;
  }
  return 0;
}

std::vector<AchievementView> achievement_views(const StatsView& view, const AchievementState& state) {
  std::vector<AchievementView> rows;
  for (const auto& m : MILESTONES) {
    // Progress stops at the target: 1500 words show as 1000 of 1000 for "words_1k".
    AchievementView row{m.id, m.kind, m.target, std::min(milestone_value(m.kind, view), m.target), std::nullopt};
    auto it = std::find_if(state.unlocked.begin(), state.unlocked.end(), [&](const Unlocked& u) { return u.id == m.id; });
    // The stored unlock decides this, not the progress, so a streak milestone stays unlocked after
    // the streak has ended.
    if (it != state.unlocked.end()) row.unlocked_at = it->at;
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json to_json(const std::vector<AchievementView>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json row;
    row["id"] = r.id;
    row["kind"] = kind_name(r.kind);
    row["target"] = r.target;
    row["progress"] = r.progress;
    row["unlocked_at"] = r.unlocked_at ? nlohmann::ordered_json(*r.unlocked_at) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> unlock_reached(TivokManager& manager, int64_t now) {
  const StatsView view = manager.stats_view();
  std::vector<std::string> reached;
  manager.update([&](TivokState& s) {
    auto& a = s.achievements;
    for (const auto& m : MILESTONES) {
      // Several can be reached in one call: 12000 words with nothing unlocked yet add
      // "first_entry", "words_1k" and "words_10k".
      if (milestone_value(m.kind, view) < m.target) continue;
      const bool known = std::any_of(a.unlocked.begin(), a.unlocked.end(), [&](const Unlocked& u) { return u.id == m.id; });
      if (known) continue;
      a.unlocked.push_back({m.id, now});
      a.pending.emplace_back(m.id);
      reached.emplace_back(m.id);
    }
  });
  return reached;
}

void unlock_milestones(fw::App& app) {
  auto manager = app.try_state<TivokManager>();
  if (!manager) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto reached = unlock_reached(*manager, now);
  if (reached.empty()) return;
  app.events().emit("tivok-milestones", nlohmann::ordered_json(reached));
  // The event above carries all new ids whatever this setting says; the notification names only
  // the last in catalogue order.
  if (manager->state().achievements.notify) show_notification(app, "milestones.items." + reached.back());
}

}  // namespace tivok
