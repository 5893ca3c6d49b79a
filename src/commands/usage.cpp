/*
 * Exposes the state kept by TivokManager, and the sharing of images, as named commands. Handlers
 * take the manager from the call, read their arguments by name and answer JSON, with null where
 * there is nothing to report. Milestone changes edit the state in a lambda passed to update(),
 * while the other changes go through methods of the manager.
 */
#include "commands/usage.h"

#include "commands/command_kit.h"
#include "fw/app.h"
#include "tivok/diagnostics.h"
#include "tivok/manager.h"
#include "tivok/milestones.h"
#include "tivok/share_image.h"

namespace tivok {
namespace {

using namespace cmd;

fw::Result<CommandValue> get_tivok_stats(CommandCall& call) { return raw_json(to_json(call.state<TivokManager>()->stats_view())); }

fw::Result<CommandValue> save_typing_wpm(CommandCall& call) {
  auto m = call.state<TivokManager>();
  return raw_json(to_json(m->save_typing_wpm(call.arg<uint32_t>("wpm"))));
}

fw::Result<CommandValue> set_recap_enabled(CommandCall& call) {
  call.state<TivokManager>()->set_recap_enabled(call.arg<bool>("enabled"));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> get_analytics_opt_in(CommandCall& call) {
  return CommandValue(call.state<TivokManager>()->state().analytics.opt_in);
}

fw::Result<CommandValue> get_analytics_prompted(CommandCall& call) {
  const auto a = call.state<TivokManager>()->state().analytics;
  // Having opted in counts as having been asked: with `prompted` false and `opt_in` true the
  // answer is still true.
  return CommandValue(a.prompted || a.opt_in);
}

fw::Result<CommandValue> answer_analytics_prompt(CommandCall& call) {
  call.state<TivokManager>()->answer_analytics_prompt(call.arg<bool>("optIn"));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> set_analytics_opt_in(CommandCall& call) {
  call.state<TivokManager>()->set_analytics_opt_in(call.arg<bool>("enabled"));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> track_ui_event(CommandCall& call) {
  auto m = call.state<TivokManager>();
  const auto event = call.arg<std::string>("event");
  const auto given = call.opt_arg<std::string>("detail");
  // A detail is used only in the form is_valid_event_key hands back; a missing or refused one
  // leaves `detail` empty.
  const auto detail = given ? is_valid_event_key(*given) : std::nullopt;
  // Acts as an allow list. Other event names, and the two events below without a usable detail,
  // are dropped silently and the caller still gets null. An accepted detail "de" for
  // "language_picked" gives the key "language_picked:de".
  if (event == "onboarding_completed") {
    m->track_event(event, event, std::nullopt);
  } else if ((event == "language_picked" || event == "model_downloaded") && detail) {
    m->track_event(event + ":" + *detail, event, detail);
  }
  return CommandValue(nullptr);
}

fw::Result<CommandValue> get_achievements(CommandCall& call) {
  auto m = call.state<TivokManager>();
  const StatsView view = m->stats_view();
  return raw_json(to_json(achievement_views(view, m->state().achievements)));
}

fw::Result<CommandValue> take_celebrations(CommandCall& call) {
  std::vector<std::string> pending;
  // Reading and emptying the list happen in one update, so a celebration is handed out once and a
  // second call gets an empty array unless new ones arrived. `pending` is captured by reference
  // and read right after, so the lambda must have run by the time update() returns.
  call.state<TivokManager>()->update([&](TivokState& s) { pending = std::exchange(s.achievements.pending, {}); });
  return CommandValue(nlohmann::json(pending));
}

fw::Result<CommandValue> get_milestone_notify(CommandCall& call) {
  return CommandValue(call.state<TivokManager>()->state().achievements.notify);
}

fw::Result<CommandValue> set_milestone_notify(CommandCall& call) {
  const bool enabled = call.arg<bool>("enabled");
  call.state<TivokManager>()->update([&](TivokState& s) { s.achievements.notify = enabled; });
  return CommandValue(nullptr);
}

fw::Result<CommandValue> get_diagnostics_command(CommandCall& call) {
  call.state<TivokManager>();
  return CommandValue(get_diagnostics(call.app()));
}

fw::Result<CommandValue> share_image_command(CommandCall& call) {
  const auto bytes = call.arg<std::vector<uint8_t>>("png");
  const bool save = call.arg<bool>("save");
  // The string serves as a byte container for the image, not as text. An error from share_image is
  // returned to the caller; success without a path answers null.
  FW_TRY_ASSIGN(auto path, share_image(call.app(), std::string(bytes.begin(), bytes.end()), save));
  return path ? CommandValue(*path) : CommandValue(nullptr);
}

}  // namespace

void register_usage_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("get_tivok_stats", Mode::Sync, get_tivok_stats);
  c.add("save_typing_wpm", Mode::Sync, save_typing_wpm);
  c.add("set_recap_enabled", Mode::Sync, set_recap_enabled);
  c.add("get_analytics_opt_in", Mode::Sync, get_analytics_opt_in);
  c.add("get_analytics_prompted", Mode::Sync, get_analytics_prompted);
  c.add("answer_analytics_prompt", Mode::Sync, answer_analytics_prompt);
  c.add("set_analytics_opt_in", Mode::Sync, set_analytics_opt_in);
  c.add("track_ui_event", Mode::Sync, track_ui_event);
  c.add("get_achievements", Mode::Sync, get_achievements);
  c.add("take_celebrations", Mode::Sync, take_celebrations);
  c.add("get_milestone_notify", Mode::Sync, get_milestone_notify);
  c.add("set_milestone_notify", Mode::Sync, set_milestone_notify);
  // The handler's name differs from the command's because get_diagnostics is already the function
  // it calls.
  c.add("get_diagnostics", Mode::Sync, get_diagnostics_command);
  c.add("share_image", Mode::Sync, share_image_command);
}

}  // namespace tivok
